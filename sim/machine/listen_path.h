// "Listen to this device" as the machine's audio stack does it: what a recording endpoint
// records is played on a playback endpoint while the listen is on. The stack opens the recording
// endpoint's filter and its recording pin (the endpoint's own channel count at 48 or 44.1 kHz,
// 16-bit), and the playback endpoint's filter and its playback pin in stereo at the same rate (the
// driver's engine takes the stereo to the endpoint's layout). Each recorded block goes, as the
// capture pin's service delivers it, into a buffer that the playback pin's service empties: a
// mono recording plays on both sides, a recording of more channels plays its first two. The buffer
// holds kBufferMs; what arrives while it is full is dropped, and the playback plays silence while
// it is empty, so neither side ever waits for the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/machine/app_stream.h"
#include "sim/machine/machine.h"

namespace sim {

class ListenPath {
public:
    static constexpr ULONG kRecordingPin = 0;
    static constexpr ULONG kPlaybackPin = 0;
    static constexpr ULONG kBufferMs = 200;

    // The machine's gateway is looked up at each use: a restarted machine has a new one.
    explicit ListenPath(Machine& machine);
    // Stops.
    ~ListenPath();
    ListenPath(const ListenPath&) = delete;
    ListenPath& operator=(const ListenPath&) = delete;

    // Opens both endpoints and runs both pins. The first failing status (nothing stays open).
    NTSTATUS Start(const std::u16string& recordingLink, const std::u16string& playbackLink);
    // Stops both pins and closes everything.
    void Stop();
    bool IsRunning() const { return playbackPin_ != 0; }
    const std::u16string& RecordingLink() const { return recordingLink_; }
    // The recording's format (channels, rate).
    WORD Channels() const { return channels_; }
    DWORD Rate() const { return rate_; }

private:
    // The recording pin's client: converts each block to stereo and queues it for playback.
    class Tap final : public plat::IPinDataClient {
    public:
        Tap(AppStream& queue, WORD channels) : queue_(queue), channels_(channels) {}
        ULONG RenderData(BYTE*, ULONG) override { return 0; }
        void CaptureData(const BYTE* buffer, ULONG bytes) override;

    private:
        AppStream& queue_;
        WORD channels_;
    };

    NTSTATUS SetState(uint64_t pin, KSSTATE state);
    NTSTATUS PinFlows(uint64_t filter, ULONG pin, KSPIN_DATAFLOW expected);
    NTSTATUS Run(uint64_t pin);

    Gateway& Files() { return machine_.ClientGateway(); }

    Machine& machine_;
    std::u16string recordingLink_;
    uint64_t recordingFilter_ = 0, recordingPin_ = 0;
    uint64_t playbackFilter_ = 0, playbackPin_ = 0;
    WORD channels_ = 0;
    DWORD rate_ = 0;
    std::unique_ptr<AppStream> queue_;
    std::unique_ptr<Tap> tap_;
};

}  // namespace sim
