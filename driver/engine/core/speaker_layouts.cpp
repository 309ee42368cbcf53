/*
 * Looks a speaker code up in a constant table; the returned row has static lifetime and is never
 * freed.
 */
#include "driver/engine/core/speaker_layouts.h"

namespace {

using Code = SpeakerCode;

// Columns are independent: code 19 has 6 outputs and an LFE, yet only 4 main speakers and 4 3D
// outputs.
constexpr SpeakerLayout kLayouts[] = {
    // code, kept, outputs, bass layout, LFE, 3D outputs
    {Code::kHeadphones, Code::kHeadphones, 2, BassLayout::kStereo, 0, 2},
    {Code::kMono, Code::kStereo, 2, BassLayout::kStereo, 0, 2},
    {Code::kQuad, Code::kQuad, 4, BassLayout::kQuad, 0, 4},
    {Code::kStereo, Code::kStereo, 2, BassLayout::kStereo, 0, 2},
    {Code::kSurround, Code::kSurround, 4, BassLayout::kQuad, 0, 4},
    {Code::k51, Code::k51, 6, BassLayout::kFive, 1, 6},
    {Code::k71, Code::k71, 8, BassLayout::kSeven, 1, 8},
    {Code::kSixFourMain, Code::kSixFourMain, 6, BassLayout::kQuad, 1, 4},
    {Code::kSixStereoMain, Code::kSixStereoMain, 6, BassLayout::kStereo, 1, 2},
};

}  // namespace

const SpeakerLayout* FindSpeakerLayout(ULONG code) {
    // Searched, not indexed: codes jump from 7 to 19.
    for (const SpeakerLayout& layout : kLayouts) {
        // The whole word is compared, so 0x10006 misses row 6 unless the caller masks it to the
        // low byte.
        if (layout.code == code)
            return &layout;
    }
    return nullptr;
}
