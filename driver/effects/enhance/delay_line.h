// A delay line for blocks of up to N frames: each push gives the frames that went in D + N - n
// frames earlier (D after a push of a whole block), as one contiguous run. New frames are
// appended behind the stored ones in a buffer several blocks long, and the D + N frames still
// needed move back to its start only when it is full, instead of on every push.
#pragma once

#include "platform/kernel/ntdef.h"

namespace enhance {

class DelayLine {
public:
    DelayLine() = default;
    ~DelayLine() { Free(); }
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // False (and nothing held) for a negative size or when the allocation fails.
    bool Init(LONG delay, LONG block);
    // Appends n frames (at most N) and returns the D + N frames that now end with them: its
    // first n are the oldest. n below 1 appends nothing; null before Init.
    const float* Push(const float* data, LONG n);
    // D + N zeros, as after Init.
    void Clear();
    void Free();

    LONG GetDelay() const { return m_delay; }

private:
    // Blocks of room behind the window: one move of the window per this many whole pushes.
    static constexpr LONG kSpareBlocks = 4;

    LONG m_delay = 0;
    LONG m_block = 0;
    LONG m_capacity = 0;
    LONG m_end = 0;  // one past the newest frame
    float* m_data = nullptr;
};

}  // namespace enhance
