// An ASIO client's streaming thread for the tests: a kernel thread of the test that waits for the
// buffer-switch event and follows the shared buffers, playing a ramp and keeping the level of
// what it records, and a reader of the ramp in the headset's recording.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "contract/asio_requests.h"
#include "outside/asio/asio_streamer.h"
#include "platform/testing/kernel_test.h"

namespace mtest {

constexpr ULONG kFrameBytes = 4;    // 16-bit stereo
constexpr ULONG kRingBytes = 7680;  // 40 ms at 48 kHz

const std::vector<asio::BufferRequestEntry> kAllChannels = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

// The client's streaming thread: it waits for the buffer-switch event and follows the buffers.
// It plays a ramp (each frame's samples one above the last's) so that the headset's recording
// shows whether every frame arrived in order, and keeps what it records.
class StreamingThread : public asioclient::AudioCallbacks {
public:
    StreamingThread(PKEVENT event, asio::SharedBufferHeader* render,
                    asio::SharedBufferHeader* capture, ULONG frames)
        : event_(event), streamer_(render, capture, frames, 2) {
        streamer_.Begin(*this);
        thread_ = std::make_unique<ktest::SystemThread>([this] { Run(); });
    }
    ~StreamingThread() { Quit(); }
    void Quit() {
        if (!thread_)
            return;
        stop_ = true;
        KeSetEvent(event_, IO_NO_INCREMENT, FALSE);
        thread_->Join();
        thread_.reset();
    }
    void Produce(uint64_t first, uint8_t* out, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            const SHORT value = SHORT((first + i) % 30000 + 1);
            std::memcpy(out + i * kFrameBytes, &value, 2);
            std::memcpy(out + i * kFrameBytes + 2, &value, 2);
        }
    }
    void Consume(uint64_t, const uint8_t* in, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            SHORT left = 0;
            std::memcpy(&left, in + i * kFrameBytes, 2);
            peak_ = std::max(peak_, std::abs(int(left)));
        }
    }
    const asioclient::StreamFigures& Figures() const { return streamer_.Figures(); }
    int Peak() const { return peak_; }

private:
    void Run() {
        while (true) {
            KeWaitForSingleObject(event_, Executive, UserMode, FALSE, nullptr);
            if (stop_)
                return;
            streamer_.Switch(*this);
        }
    }

    PKEVENT event_;
    asioclient::AsioStreamer streamer_;
    std::atomic<bool> stop_{false};
    int peak_ = 0;
    std::unique_ptr<ktest::SystemThread> thread_;
};

// The longest run of frames in the recording whose samples each rise by one (the ramp).
inline size_t LongestRamp(const std::vector<uint8_t>& data) {
    size_t best = 0, run = 0;
    SHORT last = 0;
    for (size_t at = 0; at + kFrameBytes <= data.size(); at += kFrameBytes) {
        SHORT value = 0;
        std::memcpy(&value, data.data() + at, 2);
        run = (value != 0 && (value == SHORT(last + 1) || (value == 1 && last == 30000))) ? run + 1
                                                                                          : 0;
        best = std::max(best, run);
        last = value;
    }
    return best;
}

}  // namespace mtest
