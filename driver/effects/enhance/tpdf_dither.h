// Quantisation of one output channel to 16-bit steps with triangular dither and first-order
// error feedback, for 16-bit output streams. Samples are floats in 16-bit scale (+-32768); the
// arithmetic is in 24-bit units (256 per 16-bit step). The noise comes from the kernel
// runtime's rand.
#pragma once

#include "platform/kernel/ntdef.h"

class CTpdfDither {
public:
    CTpdfDither() = default;
    // Dithers count samples; input and output may be the same buffer. Only the samples given
    // are touched, so the error carried to the next block is that of the block's last sample.
    void Process(const float* input, float* output, LONG count);

    LONG GetError() const { return m_error; }

private:
    LONG m_error = 0;  // in 24-bit units
};
