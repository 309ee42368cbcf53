#include "driver/engine/graph/enhance_factories.h"

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/core/dsp_alloc.h"

namespace {

constexpr LONG kNominalBlock = 256;
constexpr float kSixteenBitScale = 32768.0f;

// Builds the engine in its own engine block and hands out its control interface; an engine that
// could not format itself is destroyed again, so a caller never runs a half-built stage.
template <typename Engine, typename Interface>
LONG CreateBlockEngine(ULONG sampleRate, LONG channels, Interface** out) {
    if (out == nullptr)
        return 1;
    *out = nullptr;
    if (channels < 1 || channels > CBlockProcessor::kMaxChannels || sampleRate == 0)
        return 1;
    auto* engine =
        NewInEngineBlock<Engine>(sampleRate, kNominalBlock, channels, channels, kSixteenBitScale);
    if (engine == nullptr)
        return 1;
    Interface* control = engine;
    if (!engine->IsReady()) {
        control->Destroy();
        return 1;
    }
    *out = control;
    return 1;
}

}  // namespace

LONG CreateVoiceClarity(ULONG sampleRate, LONG channels, IVoiceClarity** out) {
    return CreateBlockEngine<CVoiceClarity>(sampleRate, channels, out);
}

LONG CreateAdaptiveVolume(ULONG sampleRate, LONG channels, IAdaptiveVolume** out) {
    return CreateBlockEngine<CAdaptiveVolume>(sampleRate, channels, out);
}

LONG CreateClarivexEnhancer(ULONG sampleRate, LONG channels, IClarivexEnhancer** out) {
    return CreateBlockEngine<CClarivexEnhancer>(sampleRate, channels, out);
}
