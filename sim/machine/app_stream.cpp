#include "sim/machine/app_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"

namespace sim {

AppStream::AppStream(size_t capacity) : ring_(capacity ? capacity : 1) {
    KeInitializeSpinLock(&lock_);
}

size_t AppStream::Put(const uint8_t* data, size_t bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const size_t n = std::min(bytes, ring_.size() - size_);
    for (size_t done = 0; done < n;) {
        const size_t at = (head_ + size_) % ring_.size();
        const size_t chunk = std::min(n - done, ring_.size() - at);
        std::memcpy(ring_.data() + at, data + done, chunk);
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
        const size_t chunk = std::min(n - done, ring_.size() - head_);
        std::memcpy(data + done, ring_.data() + head_, chunk);
        head_ = (head_ + chunk) % ring_.size();
        size_ -= chunk;
        done += chunk;
    }
    KeReleaseSpinLock(&lock_, irql);
    return n;
}

size_t AppStream::Write(const uint8_t* data, size_t bytes) {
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
    moved_ += Put(buffer, bytes);
}

}  // namespace sim
