#include "driver/device/attenuation_to_linear_gain.h"

namespace {

// 16777215 * 10^(-d/20) for whole decibels d = 0..99, rounded; nothing is left at 100 dB.
constexpr ULONG kGainTable[102] = {
    16777215, 14952709, 13326616, 11877359, 10585707, 9434521, 8408526, 7494107, 6679130, 5952781,
    5305421,  4728462,  4214246,  3755951,  3347494,  2983458, 2659009, 2369845, 2112126, 1882434,
    1677722,  1495271,  1332662,  1187736,  1058571,  943452,  840853,  749411,  667913,  595278,
    530542,   472846,   421425,   375595,   334749,   298346,  265901,  236984,  211213,  188243,
    167772,   149527,   133266,   118774,   105857,   94345,   84085,   74941,   66791,   59528,
    53054,    47285,    42142,    37560,    33475,    29835,   26590,   23698,   21121,   18824,
    16777,    14953,    13327,    11877,    10586,    9435,    8409,    7494,    6679,    5953,
    5305,     4728,     4214,     3756,     3347,     2983,    2659,    2370,    2112,    1882,
    1678,     1495,     1333,     1188,     1059,     943,     841,     749,     668,     595,
    531,      473,      421,      376,      335,      298,     266,     237,     211,     188,
    0,        0,
};

constexpr LONGLONG kSilence = -100LL * 65536;  // -100 dB and below give no signal

}  // namespace

ULONG AttenuationToLinearGain(LONG Level1, LONG Level2) {
    if (Level1 <= kSilence || Level2 <= kSilence)
        return 0;
    // Summed in 64 bits: two large levels must not wrap around into a loud result.
    LONGLONG sum = LONGLONG(Level1) + LONGLONG(Level2);
    if (sum <= kSilence)
        return 0;
    // A positive sum (a level above full scale) stays at unity rather than indexing before the
    // table.
    if (sum > 0)
        sum = 0;
    const ULONG attenuation = ULONG(-sum);
    const ULONG d = attenuation / 65536;
    const ULONG r = (attenuation - d * 65536) / 256;
    const ULONG g = (kGainTable[d] * (256 - r) + kGainTable[d + 1] * r) / 65536;
    return g > 65535 ? 65535 : g;
}
