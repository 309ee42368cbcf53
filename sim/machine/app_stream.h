// An application's cyclic buffer as the audio stack streams it through a wave pin: a render
// application writes audio that the pin's service takes; a capture application reads what the
// pin's service delivered. Fixed capacity, allocated once; the service side never waits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/portcls/pin_client.h"

namespace sim {

class AppStream final : public plat::IPinDataClient {
public:
    explicit AppStream(size_t capacityBytes);

    // The application side. Write returns the bytes taken (the rest did not fit), Read the
    // bytes given.
    size_t Write(const uint8_t* data, size_t bytes);
    size_t Read(uint8_t* data, size_t bytes);
    size_t Buffered() const;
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

    mutable KSPIN_LOCK lock_;
    std::vector<uint8_t> ring_;
    size_t head_ = 0;  // next byte to read
    size_t size_ = 0;  // bytes buffered
    uint64_t moved_ = 0;
    uint64_t mark_ = UINT64_MAX;
    ULONGLONG markTime_ = 0;
};

}  // namespace sim
