// Lane filters of the voice modules: CIirFilter's recurrence for up to four filters of one order
// at once, each in a lane of a vector, for loops that run them sample by sample beside other
// work.
#pragma once

#include "driver/voice/frame_processor.h"
#include "platform/dsp/float_vectors.h"

// Up to four filters of the orders Nb and Na side by side in the lanes of a vector, for a loop
// that runs them sample by sample together with other work (filters in series, followers of
// their outputs): the recurrences then overlap instead of running one loop after another. The
// constructor reads the filters' histories, Step filters one sample in every lane (lane c what
// filter c's Filter computes, to the bit), Store writes the histories back. Lane c of x[k] holds
// filter c's input k samples before the newest, and of y[k] its output k samples before the one
// being computed; unused lanes hold zeros. Bit k of ZeroTaps says that every filter's k-th
// numerator coefficient is zero: its product is left out, which changes no sum of finite samples
// (a running sum that starts from +0 is never -0, and adding a zero product leaves it as it is).
// A file built for other registers than the rest names its own Build type (one with internal
// linkage), so that its copies of the lanes stay its own.
template <int Nb, int Na, unsigned ZeroTaps, typename Build>
class CIirLanes {
public:
    using v4 = plat::vec::v4;

    [[gnu::always_inline]] CIirLanes(CIirFilter* const* filters, LONG filterCount)
        : m_filters(filters), m_filterCount(filterCount) {
        for (LONG c = 0; c < filterCount; ++c) {
            const CIirFilter& f = *filters[c];
            for (int k = 0; k < Nb; ++k) {
                m_b[k][c] = f.m_num[k];
                m_x[k][c] = f.m_num[Nb + (f.m_numIndex + k + 1) % Nb];
            }
            for (int k = 0; k < Na; ++k) {
                m_a[k][c] = f.m_den[k];
                m_y[k][c] = f.m_den[Na + (f.m_denIndex + k) % Na];
            }
        }
    }
    [[gnu::always_inline]] v4 Step(v4 newest) {
        using plat::vec::Repeat;
        Repeat<Nb - 1>([&](auto k) { m_x[Nb - 1 - k] = m_x[Nb - 2 - k]; });
        m_x[0] = newest;
        // The products in the plain loop's order: the numerator from the newest input on, then
        // the feedback from the newest output on.
        v4 sum = {};
        Repeat<Nb>([&](auto k) {
            if constexpr (((ZeroTaps >> k) & 1u) == 0)
                sum = sum + m_b[k] * m_x[k];
        });
        Repeat<Na - 1>([&](auto k) { sum = sum - m_a[k + 1] * m_y[k + 1]; });
        Repeat<Na - 2>([&](auto k) { m_y[Na - 1 - k] = m_y[Na - 2 - k]; });
        m_y[1] = sum;
        return sum;
    }
    // The histories back into the filters, with both indices at 0.
    [[gnu::always_inline]] void Store() {
        for (LONG c = 0; c < m_filterCount; ++c) {
            CIirFilter& f = *m_filters[c];
            for (int k = 1; k < Nb; ++k)
                f.m_num[Nb + k] = m_x[k - 1][c];
            for (int k = 1; k < Na; ++k)
                f.m_den[Na + k] = m_y[k][c];
            f.m_numIndex = 0;
            f.m_denIndex = 0;
        }
    }

private:
    static_assert(Nb >= 2 && Na >= 2, "both sides of a lane filter have a history");
    CIirFilter* const* m_filters;
    LONG m_filterCount;
    v4 m_b[Nb] = {};
    v4 m_a[Na] = {};
    v4 m_x[Nb] = {};
    v4 m_y[Na] = {};
};
