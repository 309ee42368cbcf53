// The streaming half of an ASIO client: what it does at each buffer switch with the shared
// buffers the driver mapped into it. The driver moves each buffer's `position` (where the USB side
// reads or writes next) and signals the buffer-switch event as transfers complete; the streamer
// follows the positions, writes the output a buffer at a time ahead of the render position and
// reads the input a buffer at a time behind the capture position.
//
// A switch is late when it finds the render side has already read past what the client wrote
// (those frames played as whatever the ring held: an underrun) or the capture side has gone round
// the ring over frames the client had not read (an overrun). The figures count both.
//
// It touches nothing but the two buffers, so it runs the same in a client process that waits on
// a descriptor and in a test's thread that waits on a kernel event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contract/asio_requests.h"

namespace asioclient {

struct StreamFigures {
    uint64_t bufferSwitches = 0;  // buffers produced (render) or, without render, taken
    uint64_t lateSwitches = 0;
    uint64_t underrunFrames = 0;
    uint64_t overrunFrames = 0;
    uint64_t wakes = 0;
    uint64_t renderFrames = 0;   // frames the client wrote
    uint64_t captureFrames = 0;  // frames the client read
};

// What the client plays and records, a buffer at a time (interleaved frames of the buffer's
// channels and sample size).
class AudioCallbacks {
public:
    virtual ~AudioCallbacks() = default;
    // `firstFrame` counts the render stream's frames from the start of streaming.
    virtual void Produce(uint64_t firstFrame, uint8_t* out, size_t frames) = 0;
    virtual void Consume(uint64_t firstFrame, const uint8_t* in, size_t frames) = 0;
};

class AsioStreamer {
public:
    // Either buffer may be null (not streaming). sampleBytes: of one sample of one channel.
    AsioStreamer(asio::SharedBufferHeader* render, asio::SharedBufferHeader* capture,
                 uint32_t bufferFrames, uint32_t sampleBytes);

    // After the start request: takes the start positions and fills the render buffer's lead.
    void Begin(AudioCallbacks& callbacks);
    // At each buffer switch (or any wake): catches up with both positions.
    void Switch(AudioCallbacks& callbacks);

    const StreamFigures& Figures() const { return figures_; }
    // Frames the driver has taken from the render buffer (played or queued) since the start.
    uint64_t RenderConsumedFrames() const;
    // Frames the driver has put in the capture buffer since the start.
    uint64_t CaptureProducedFrames() const;

private:
    struct Side {
        asio::SharedBufferHeader* header = nullptr;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        uint32_t frameBytes = 0;
        uint32_t start = 0;  // the ring offset of the stream's first byte
        uint32_t lastPosition = 0;
        uint32_t lastTransfers = 0;
        uint64_t transferBytes = 0;  // learnt from the first wake that sees a transfer
        uint64_t driverBytes = 0;    // bytes the driver moved since the start
        uint64_t clientBytes = 0;    // bytes the client wrote or read since the start
    };
    // The driver's progress since the last look: the position's move, and whole turns of the ring
    // that the transfers completed meanwhile show it made besides.
    static void Follow(Side& side);
    void WriteBuffer(AudioCallbacks& callbacks);

    Side render_;
    Side capture_;
    uint32_t bufferFrames_;
    StreamFigures figures_;
    uint8_t* scratch_ = nullptr;
    size_t scratchBytes_ = 0;

public:
    ~AsioStreamer();
    AsioStreamer(const AsioStreamer&) = delete;
    AsioStreamer& operator=(const AsioStreamer&) = delete;
};

// Reads a header field the driver writes concurrently.
uint32_t Load(const uint32_t& field);

}  // namespace asioclient
