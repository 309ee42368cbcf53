// While a CFlushDenormals lives, floating-point results below the smallest normal float are
// flushed to zero on this thread; the thread's previous mode comes back when it goes.
//
// An adaptive filter fed by a signal that has fallen silent keeps multiplying its coefficients
// with the tail of an exponential decay (the input high-pass filter's, the emphasis filters').
// On the way down those products pass through the subnormal range, where the processor takes a
// slow path for each result: a 512-tap filter then spends several times its usual time on every
// sample of a pause. Flushed, such a result is zero, less than 2^-126 from the exact one, far
// below any step of the 16-bit samples a microphone delivers.
#pragma once

namespace voice {

// Tests: whether the voice modules flush (on unless a test turns it off, to compare with the
// exact subnormal arithmetic). Returns the previous setting.
bool SetDenormalFlush(bool on);
bool DenormalFlush();

}  // namespace voice

class CFlushDenormals {
public:
    CFlushDenormals();
    ~CFlushDenormals();
    CFlushDenormals(const CFlushDenormals&) = delete;
    CFlushDenormals& operator=(const CFlushDenormals&) = delete;

private:
    unsigned long long m_saved = 0;
    bool m_changed = false;
};
