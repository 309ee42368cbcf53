// An application's cyclic buffer as the audio stack streams it through a wave pin: a render
// application writes audio that the pin's service takes; a capture application reads what the
// pin's service delivered. Its capacity is a bound: up to kEagerBytes of it is allocated at once,
// and the rest as the application's writes come to need it (a client's stream that may buffer a
// long tone costs what it holds, not its bound). The service side never waits and never
// allocates. No allocation throws: one that fails leaves the buffer as it was, and what does not
// fit then is not taken, as past the capacity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/portcls/pin_client.h"

namespace sim {

class AppStream final : public plat::IPinDataClient {
public:
    // Allocated when the buffer is made: every capture and listen buffer fits in it whole.
    static constexpr size_t kEagerBytes = size_t(1) << 20;

    explicit AppStream(size_t capacityBytes);

    // The application side. Write returns the bytes taken (the rest did not fit), Read the
    // bytes given.
    size_t Write(const uint8_t* data, size_t bytes);
    size_t Read(uint8_t* data, size_t bytes);
    size_t Buffered() const;
    size_t Capacity() const { return capacity_; }
    // The host refused memory the buffer needed: a write took less than would have fitted.
    bool Starved() const { return starved_; }
    uint64_t TotalMoved() const { return moved_; }
    // Notes the interrupt time at which the port takes the byte at `offset` of the stream (counted
    // from the first byte it ever took) out of the buffer: the moment that byte reaches the
    // driver, from which a player measures its latency.
    void MarkByte(uint64_t offset);
    // The time noted for the marked byte; 0 while the port has not taken it.
    ULONGLONG MarkTime() const;

    // plat::IPinDataClient
    ULONG RenderData(BYTE* buffer, ULONG bytes) override;
    void CaptureData(const BYTE* buffer, ULONG bytes) override;

private:
    size_t Take(uint8_t* data, size_t bytes);
    size_t Put(const uint8_t* data, size_t bytes);
    // Room for `more` bytes beside those buffered, within the capacity (the application's side).
    void Grow(size_t more);

    const size_t capacity_;
    std::atomic<bool> starved_{false};
    mutable KSPIN_LOCK lock_;
    std::unique_ptr<uint8_t[]> ring_;
    size_t ringBytes_ = 0;
    size_t head_ = 0;  // next byte to read
    size_t size_ = 0;  // bytes buffered
    uint64_t moved_ = 0;
    uint64_t mark_ = UINT64_MAX;
    ULONGLONG markTime_ = 0;
};

}  // namespace sim
