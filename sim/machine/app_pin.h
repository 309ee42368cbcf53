// The filter and pin an application opened through the machine's audio stack, with the buffer it
// plugged into the pin: what a render or a capture session holds.
//
// The machine closes every open filter and pin itself when the device goes (a removal, a stop, a
// restart), as Windows' audio stack lets go of a gone device. From then on the application's
// handles are gone, even when a file opened later sits at the same address: requests on them
// answer STATUS_DEVICE_NOT_CONNECTED and reach nothing, and closing them only forgets them and
// lets go of the buffer.
#pragma once

#include <memory>
#include <string>

#include "sim/machine/app_stream.h"
#include "sim/machine/machine.h"

namespace sim {

class AppPin {
public:
    explicit AppPin(Machine& machine) : machine_(machine) {}
    // Closes what is still open.
    ~AppPin() { Close(); }
    AppPin(const AppPin&) = delete;
    AppPin& operator=(const AppPin&) = delete;

    // Opens the filter behind `link` (closing whatever was open first).
    NTSTATUS OpenFilter(const std::u16string& link);
    // Creates the pin on the open filter in `format` and plugs a new buffer of `bufferBytes` into
    // it. On failure the filter stays open and no pin is held.
    NTSTATUS OpenPin(ULONG pinId, const void* format, ULONG formatSize, size_t bufferBytes);
    // Closes the pin and the filter (when the machine has not closed them already) and frees the
    // buffer.
    void Close();

    // The filter and the pin, null when none is open or they are gone.
    PFILE_OBJECT Filter() const { return Gone() ? nullptr : filter_; }
    PFILE_OBJECT Pin() const { return Gone() ? nullptr : pin_; }
    bool IsOpen() const { return pin_ != nullptr; }
    // The machine closed the files since they were opened.
    bool Gone() const { return filter_ != nullptr && generation_ != machine_.FileGeneration(); }
    AppStream* Stream() { return stream_.get(); }
    const AppStream* Stream() const { return stream_.get(); }

    // Requests on the pin: STATUS_INVALID_DEVICE_STATE without one, STATUS_DEVICE_NOT_CONNECTED
    // when it is gone.
    NTSTATUS SetState(KSSTATE state);
    // STOP → ACQUIRE → PAUSE → RUN, one state at a time; the first failing status.
    NTSTATUS Run();
    NTSTATUS Position(KSAUDIO_POSITION* position);

private:
    NTSTATUS Usable() const;

    Machine& machine_;
    PFILE_OBJECT filter_ = nullptr;
    PFILE_OBJECT pin_ = nullptr;
    uint64_t generation_ = 0;
    std::unique_ptr<AppStream> stream_;
};

}  // namespace sim
