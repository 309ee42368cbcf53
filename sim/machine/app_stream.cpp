/*
 * Implements a byte ring shared by an application and the pin's service, with a spin lock around
 * the ring's indices and copies. Write grows the ring before it puts bytes in, while RenderData
 * and CaptureData work with the ring as it stands. Valid bytes start at head_ and run for size_,
 * wrapping at ringBytes_, which grows towards capacity_.
 */
#include "sim/machine/app_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/kernel/clock.h"

namespace sim {

// A capacity of 0 becomes 1. If the first allocation fails, ringBytes_ stays 0 and a later Write
// tries again through Grow.
AppStream::AppStream(size_t capacity) : capacity_(capacity ? capacity : 1) {
    KeInitializeSpinLock(&lock_);
    const size_t eager = std::min(capacity_, kEagerBytes);
    ring_.reset(new (std::nothrow) uint8_t[eager]);
    ringBytes_ = ring_ ? eager : 0;
    starved_ = !ring_;
}

void AppStream::Grow(size_t more) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const size_t have = ringBytes_;
    // Limiting `more` to the capacity first keeps the sum from overflowing on a huge request.
    const size_t wanted = std::min(capacity_, size_ + std::min(more, capacity_));
    KeReleaseSpinLock(&lock_, irql);
    if (wanted <= have)
        return;
    // Twice the size at least, so that a long stream written in small pieces is copied a few
    // times, not at every write. Allocated outside the lock: the service side never waits on it.
    const size_t bytes = std::min(capacity_, std::max(wanted, 2 * have));
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[bytes]);
    if (!bigger) {
        starved_ = true;
        return;
    }
    KeAcquireSpinLock(&lock_, &irql);
    // The lock was released during the allocation, so the size is checked again and the copy uses
    // the current head_ and size_.
    if (bytes > ringBytes_) {
        // The buffered bytes move to the start of the new ring, in order.
        for (size_t done = 0; done < size_;) {
            const size_t chunk = std::min(size_ - done, ringBytes_ - head_);
            std::memcpy(bigger.get() + done, ring_.get() + head_, chunk);
            head_ = (head_ + chunk) % ringBytes_;
            done += chunk;
        }
        head_ = 0;
        // `bigger` now owns the old ring, which is freed on return, after the lock is released.
        ring_.swap(bigger);
        ringBytes_ = bytes;
    }
    KeReleaseSpinLock(&lock_, irql);
}

size_t AppStream::Put(const uint8_t* data, size_t bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const size_t n = std::min(bytes, ringBytes_ - size_);
    for (size_t done = 0; done < n;) {
        // In a ring of 8 with head_ 6 and size_ 1, putting 3 bytes writes one at index 7 and then
        // two from index 0. With no ring, n is 0 and the modulo is never reached.
        const size_t at = (head_ + size_) % ringBytes_;
        const size_t chunk = std::min(n - done, ringBytes_ - at);
        std::memcpy(ring_.get() + at, data + done, chunk);
        size_ += chunk;
        done += chunk;
    }
    KeReleaseSpinLock(&lock_, irql);
    return n;
}

size_t AppStream::Take(uint8_t* data, size_t bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const size_t n = std::min(bytes, size_);
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min(n - done, ringBytes_ - head_);
        std::memcpy(data + done, ring_.get() + head_, chunk);
        head_ = (head_ + chunk) % ringBytes_;
        size_ -= chunk;
        done += chunk;
    }
    KeReleaseSpinLock(&lock_, irql);
    return n;
}

size_t AppStream::Write(const uint8_t* data, size_t bytes) {
    Grow(bytes);
    return Put(data, bytes);
}

size_t AppStream::Read(uint8_t* data, size_t bytes) {
    return Take(data, bytes);
}

size_t AppStream::Buffered() const {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const size_t n = size_;
    KeReleaseSpinLock(&lock_, irql);
    return n;
}

ULONG AppStream::RenderData(BYTE* buffer, ULONG bytes) {
    const size_t given = Take(buffer, bytes);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // With moved_ 1000 and 480 bytes given, marks 1000 to 1479 match. An empty take matches none,
    // and the initial mark of UINT64_MAX stands for no mark.
    if (mark_ >= moved_ && mark_ < moved_ + given)
        markTime_ = KeQueryInterruptTime();
    moved_ += given;
    KeReleaseSpinLock(&lock_, irql);
    return ULONG(given);
}

void AppStream::MarkByte(uint64_t offset) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    mark_ = offset;
    markTime_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

ULONGLONG AppStream::MarkTime() const {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONGLONG time = markTime_;
    KeReleaseSpinLock(&lock_, irql);
    return time;
}

void AppStream::CaptureData(const BYTE* buffer, ULONG bytes) {
    // Calls Put directly, so a capture never allocates: bytes that do not fit are dropped and not
    // counted.
    moved_ += Put(buffer, bytes);
}

}  // namespace sim
