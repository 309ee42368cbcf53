/*
 * Streams audio between client callbacks and two rings shared with a driver. The constructor binds
 * the sides, Begin takes the starting positions and queues the first output, and Switch then runs
 * at each wake. Both sides keep running byte totals, driverBytes and clientBytes, counted from
 * `start`; their difference decides how much to write or read, and the ring offset is derived from
 * them when copying. Begin has to come before Switch, since it sets the baselines that Follow
 * measures from.
 */
#include "outside/asio/asio_streamer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace asioclient {

uint32_t Load(const uint32_t& field) {
    // atomic_ref needs a non-const object, hence the cast, though the field is only read. Acquire
    // keeps later reads of the ring from moving ahead of this one.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_acquire);
}

namespace {

// Copies between a ring and a linear buffer at a byte offset, wrapping at the ring's end.
void RingCopy(uint8_t* ring, uint32_t size, uint64_t at, uint8_t* linear, size_t bytes,
              bool toRing) {
    size_t offset = size_t(at % size);
    while (bytes > 0) {
        // With a 7680-byte ring, 384 bytes at offset 7600 go as 80 up to the end, then 304 from
        // offset 0.
        const size_t piece = size - offset < bytes ? size - offset : bytes;
        if (toRing)
            std::memcpy(ring + offset, linear, piece);
        else
            std::memcpy(linear, ring + offset, piece);
        linear += piece;
        bytes -= piece;
        offset = 0;
    }
}

}  // namespace

AsioStreamer::AsioStreamer(asio::SharedBufferHeader* render, asio::SharedBufferHeader* capture,
                           uint32_t bufferFrames, uint32_t sampleBytes)
    : bufferFrames_(bufferFrames ? bufferFrames : 1) {
    for (auto [side, header] : {std::pair{&render_, render}, std::pair{&capture_, capture}}) {
        if (!header)
            continue;
        side->header = header;
        side->data = reinterpret_cast<uint8_t*>(header + 1);
        side->size = Load(header->size);
        side->frameBytes = Load(header->channels) * sampleBytes;
        // A null header marks the side as not streaming everywhere else, which also keeps the
        // divisions by size and frameBytes from meeting zero.
        if (side->size == 0 || side->frameBytes == 0)
            side->header = nullptr;
    }
    const size_t widest =
        render_.frameBytes > capture_.frameBytes ? render_.frameBytes : capture_.frameBytes;
    // Both directions share one scratch buffer, so it is sized for the wider frame.
    scratchBytes_ = widest * bufferFrames_;
    scratch_ = static_cast<uint8_t*>(std::calloc(scratchBytes_ ? scratchBytes_ : 1, 1));
}

AsioStreamer::~AsioStreamer() {
    std::free(scratch_);
}

void AsioStreamer::Follow(Side& side) {
    const uint32_t position = Load(side.header->position) % side.size;
    const uint32_t transfers = Load(side.header->transferCount);
    // Adding the size first keeps the unsigned difference from wrapping: from 7296 to 192 in a
    // 7680-byte ring gives 576.
    uint64_t moved = (position + side.size - side.lastPosition) % side.size;
    const uint64_t completed = transfers - side.lastTransfers;
    // The transfer size is learnt only from a look that saw exactly one transfer; until then whole
    // turns go undetected.
    if (side.transferBytes == 0 && completed == 1 && moved > 0)
        side.transferBytes = moved;
    if (side.transferBytes && completed * side.transferBytes >= moved + side.size) {
        // The ring went round between two looks: as many whole turns as the transfers cover.
        moved += (completed * side.transferBytes - moved + side.size / 2) / side.size * side.size;
    }
    side.driverBytes += moved;
    side.lastPosition = position;
    side.lastTransfers = transfers;
}

// Progress as of the last Switch; the header is not read again here. The lead counts as consumed
// too.
uint64_t AsioStreamer::RenderConsumedFrames() const {
    return render_.header ? render_.driverBytes / render_.frameBytes : 0;
}

uint64_t AsioStreamer::CaptureProducedFrames() const {
    return capture_.header ? capture_.driverBytes / capture_.frameBytes : 0;
}

void AsioStreamer::WriteBuffer(AudioCallbacks& callbacks) {
    const size_t bytes = size_t(bufferFrames_) * render_.frameBytes;
    // scratch_ is not cleared beforehand, so whatever Produce leaves unwritten goes out as older
    // contents.
    callbacks.Produce(render_.clientBytes / render_.frameBytes, scratch_, bufferFrames_);
    RingCopy(render_.data, render_.size, render_.start + render_.clientBytes, scratch_, bytes,
             true);
    render_.clientBytes += bytes;
    figures_.renderFrames += bufferFrames_;
    figures_.bufferSwitches++;
}

void AsioStreamer::Begin(AudioCallbacks& callbacks) {
    for (Side* side : {&render_, &capture_}) {
        if (!side->header)
            continue;
        side->start = Load(side->header->startPosition) % side->size;
        side->lastPosition = side->start;
        side->lastTransfers = Load(side->header->transferCount);
        side->driverBytes = 0;
        side->clientBytes = 0;
    }
    if (render_.header) {
        // The USB side starts `leadBytes` ahead: those bytes are queued as they stand (silence),
        // and the client's first buffer follows them.
        const uint32_t lead = Load(render_.header->leadBytes);
        // Rounded down to whole frames, so that the client's writes start on a frame boundary.
        render_.clientBytes = lead - lead % render_.frameBytes;
        const size_t bytes = size_t(bufferFrames_) * render_.frameBytes;
        for (int i = 0; i < 2 && render_.clientBytes + bytes <= render_.size; ++i)
            WriteBuffer(callbacks);
    }
}

void AsioStreamer::Switch(AudioCallbacks& callbacks) {
    figures_.wakes++;
    bool late = false;
    if (render_.header) {
        Follow(render_);
        const size_t bytes = size_t(bufferFrames_) * render_.frameBytes;
        if (render_.driverBytes > render_.clientBytes) {
            // The USB side read what was never written for it.
            late = true;
            const uint64_t missed = render_.driverBytes - render_.clientBytes;
            figures_.underrunFrames += missed / render_.frameBytes;
            // Resumes one buffer past the driver, so the loop below writes one more. In 64-frame
            // stereo 16-bit buffers, with the driver at 1792 bytes and the client at 512, 320
            // frames are missed and writing resumes at 2048.
            render_.clientBytes = render_.driverBytes + bytes;
        }
        // Two buffers ahead of the USB side, never more than the ring holds.
        while (render_.clientBytes < render_.driverBytes + 2 * bytes &&
               render_.clientBytes + bytes - render_.driverBytes <= render_.size)
            WriteBuffer(callbacks);
    }
    if (capture_.header) {
        Follow(capture_);
        const size_t bytes = size_t(bufferFrames_) * capture_.frameBytes;
        if (capture_.driverBytes - capture_.clientBytes > capture_.size) {
            late = true;
            const uint64_t lost = capture_.driverBytes - capture_.clientBytes - capture_.size;
            figures_.overrunFrames += lost / capture_.frameBytes;
            // Skips to the newest whole buffer, so the loop below delivers one buffer and the
            // client is level again.
            capture_.clientBytes = capture_.driverBytes - bytes;
        }
        while (capture_.driverBytes - capture_.clientBytes >= bytes) {
            RingCopy(capture_.data, capture_.size, capture_.start + capture_.clientBytes, scratch_,
                     bytes, false);
            callbacks.Consume(capture_.clientBytes / capture_.frameBytes, scratch_, bufferFrames_);
            capture_.clientBytes += bytes;
            figures_.captureFrames += bufferFrames_;
            if (!render_.header)
                figures_.bufferSwitches++;
        }
    }
    // Counted once per wake, even when both sides slipped.
    if (late)
        figures_.lateSwitches++;
}

}  // namespace asioclient
