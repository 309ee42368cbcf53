/*
 * Gathers the producers of one mixing destination by sample rate and brings their sum to a single
 * rate. Init builds one group of up to four stereo pairs per rate; AddSource and ConnectToGroup
 * then attach producers to the front module of the group that matches their rate. Run mixes the
 * groups, converts pair by pair towards the home group, applies the optional enhancement stages in
 * place and finally tells the consumer to take the block. The Process and Read methods hand out
 * what the last conversion left in the home group. Init has to succeed before anything else is
 * called, and Run does nothing until ConnectOutput has supplied a consumer.
 */
#include "driver/engine/graph/mix_bus.h"

#include <algorithm>
#include <iterator>

#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/graph/mix_voice.h"
#include "driver/engine/graph/stage_hand_over.h"

#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"

namespace {
// Indices into kGroupRates and m_groups. Neighbours differ by a factor of two except k44100 and
// k48000, which is why ConvertPair crosses that gap with a resampler and not with ConvertFrom.
enum : LONG { k11025 = 0, k22050 = 1, k44100 = 2, k48000 = 3, k96000 = 4, k192000 = 5 };
}

CMixBus::CMixBus() : CDspUnknown(nullptr) {}

CMixBus::~CMixBus() {
    DspReplaceReference(m_consumer, nullptr);
    for (auto& group : m_groups) {
        for (CRateGroupModule*& module : group) {
            delete module;
            module = nullptr;
        }
    }
    // The stages were built in engine blocks of their own, so they end through Destroy and not
    // through delete.
    if (m_enhancer != nullptr)
        m_enhancer->Destroy();
    if (m_voiceClarity != nullptr)
        m_voiceClarity->Destroy();
    DspFree(m_dryBlock);
}

// Only an exact rate matches. The -1 for any other rate becomes a null module in Group, which
// AddSource and ConnectToGroup turn into DSPERR_BADFORMAT.
LONG CMixBus::GroupIndex(ULONG rate) {
    for (LONG g = 0; g < 6; ++g) {
        if (kGroupRates[g] == rate)
            return g;
    }
    return -1;
}

// Works in stages: check the arguments, choose how many groups to keep, build their modules, then
// list the home group's channels. A failure part way leaves the modules made so far in m_groups,
// where the destructor finds them.
NTSTATUS CMixBus::Init(CEngineContext* engine, ULONG rate, ULONG channels, ULONG reverbFlag,
                       ULONG kind) {
    const LONG home = GroupIndex(rate);
    if (home < 0 || channels == 0 || channels > 8)
        return E_INVALIDARG;
    m_engine = engine;
    m_parameters = engine->GetParameterBlock();
    m_kind = kind;
    m_rate = rate;
    m_outputRate = engine->GetOutputRate();
    m_channels = channels;
    m_reverbFlag = reverbFlag;
    m_vectorFlag = engine->GetVectorFlag();
    m_homeGroup = static_cast<ULONG>(home);
    // Three groups cover 11025, 22050 and 44100 Hz only.
    if (kind == k3D || kind == kReverb) {
        m_groupCount = 3;
    } else {
        // The output-rate class names the groups kept; a bus always keeps its own rate's group.
        m_groupCount = std::clamp(m_parameters->GetWord(DspParameterBlock::kOutputRateCode),
                                  m_homeGroup + 1, 6u);
    }
    // The clamp above already guarantees this for the other kinds, so it turns away 3D and reverb
    // buses whose rate is above 44100 Hz.
    if (m_homeGroup >= m_groupCount)
        return E_INVALIDARG;

    // Six channels give 3 pairs and eight give 4; an odd last channel gets no pair. Slots past the
    // last pair stay null, and the transfer methods test for that.
    const ULONG pairs = (channels & ~1u) / 2;
    for (ULONG g = 0; g < m_groupCount; ++g) {
        const ULONG groupRate = kGroupRates[g];
        if ((channels & ~1u) > 2) {
            // The pairs behind the front one come first because the front module's Init takes
            // pointers to them.
            for (ULONG slot = 1; slot < pairs; ++slot) {
                auto* module = new CRateGroupModule;
                if (module == nullptr)
                    return E_OUTOFMEMORY;
                // Stored before Init runs, so that a module whose Init fails is still deleted with
                // the bus.
                m_groups[g][slot] = module;
                const NTSTATUS status =
                    module->Init(groupRate, nullptr, nullptr, nullptr, engine, kind);
                if (!NT_SUCCESS(status))
                    return status;
            }
        }
        auto* front = new CRateGroupModule;
        if (front == nullptr)
            return E_OUTOFMEMORY;
        m_groups[g][0] = front;
        const NTSTATUS status =
            front->Init(groupRate, m_groups[g][1], m_groups[g][2], m_groups[g][3], engine, kind);
        if (!NT_SUCCESS(status))
            return status;
    }

    // The groups besides the two converting ones, on a bus at one of their rates.
    if (rate == 44100 || rate == 48000)
        m_outerGroups = ((1u << m_groupCount) - 1) & ~((1u << k44100) | (1u << k48000));
    // With six groups the outer mask is 110011 in binary: groups 0, 1, 4 and 5. Every module of
    // those groups shares the one flag, so activity in any pair can end the skipping of all of
    // them.
    for (ULONG g = 0; g < m_groupCount; ++g) {
        for (CRateGroupModule* module : m_groups[g]) {
            if (module != nullptr && IsOuter(g))
                module->WatchQuiet(&m_outerQuiet);
        }
    }

    // Channel list in device order: front, centre/LFE, back, surround.
    CRateGroupModule* const* home_ = m_groups[m_homeGroup];
    m_channelList[0] = home_[0]->Left();
    m_channelList[1] = home_[0]->Right();
    // Slot order is not device order: six channels read slots 0, 2, 1 and eight read 0, 2, 3, 1,
    // so slot 1 comes last in both. The enhancement stages see the channels in this order.
    if (channels == 6) {
        m_channelList[2] = home_[2]->Left();
        m_channelList[3] = home_[2]->Right();
        m_channelList[4] = home_[1]->Left();
        m_channelList[5] = home_[1]->Right();
    } else if (channels == 8) {
        m_channelList[2] = home_[2]->Left();
        m_channelList[3] = home_[2]->Right();
        m_channelList[4] = home_[3]->Left();
        m_channelList[5] = home_[3]->Right();
        m_channelList[6] = home_[1]->Left();
        m_channelList[7] = home_[1]->Right();
    } else if (channels == 4) {
        m_channelList[2] = home_[1]->Left();
        m_channelList[3] = home_[1]->Right();
    }
    std::fill(std::begin(m_hold), std::end(m_hold), 0.0f);
    // Read once here, so a later change of the parameter does not reach HasRoom. The value is in
    // milliseconds, as the division by 1000 there shows.
    m_latency = m_parameters->GetWord(DspParameterBlock::kMainBusLength);
    // Taken only on success; a failed Init has added no reference for the caller to release.
    NonDelegatingAddRef();
    return 0;
}

HRESULT CMixBus::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    // IUnknown and both node interfaces give the same pointer, so a client that compares
    // identities sees one object.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspMixBus) ||
        IsEqualGUID(iid, IID_IDspNode)) {
        *out = static_cast<IDspMixBus*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The bus keeps a reference to its consumer until another replaces it or the bus is destroyed.
NTSTATUS CMixBus::ConnectOutput(IDspNodeControl* consumer) {
    DspReplaceReference(m_consumer, consumer);
    return 0;
}

// Null means that the slot is out of range, the rate has no group on this bus, or the bus has too
// few channels for that pair.
CRateGroupModule* CMixBus::GetModule(ULONG rate, ULONG slot) const {
    if (slot > 3)
        return nullptr;
    return Group(GroupIndex(rate), slot);
}

// The frame count is not passed on: the module decides how much it copies, so both buffers must
// have room for its whole block.
NTSTATUS CMixBus::ReadStereo(float* left, float* right, ULONG frames) {
    m_groups[m_homeGroup][0]->CopyToOutput(left, right);
    return 0;
}

bool CMixBus::HoldsNothing() const {
    for (ULONG g = 0; g < m_groupCount; ++g) {
        // A skipped group was found quiet earlier and has not been disturbed since, so it counts
        // as empty without being asked.
        if (Skips(g))
            continue;
        for (const CRateGroupModule* module : m_groups[g]) {
            if (module != nullptr && !module->HoldsNothing())
                return false;
        }
    }
    return true;
}

bool CMixBus::OuterGroupsQuiet() const {
    for (ULONG g = 0; g < m_groupCount; ++g) {
        // Only the front module is asked, and it answers for its whole group.
        if (IsOuter(g) && !m_groups[g][0]->IsQuiet())
            return false;
    }
    return true;
}

// A bus with no source delivers nothing, as a producer with nothing to give: its consumer sees
// the pairs' fill flags as it left them (an upmix node then has no block to decode, and a bus it
// feeds gets no silence to convert).
bool CMixBus::HandsOutNothing(ULONG pairs) {
    // The flag comes from the last converting pass of Run, so the transfers have to follow that
    // pass.
    if (!m_heldNothing)
        return false;
    CRateGroupModule* const* home = m_groups[m_homeGroup];
    // Each pair that would have been delivered is told so, because AddToOutput is not called for
    // it in this block.
    for (ULONG slot = 0; slot < pairs && slot < 4; ++slot) {
        if (home[slot] != nullptr)
            home[slot]->HandOutNothing();
    }
    return true;
}

// Adds to the destination, which may already hold other producers' sound; the fill flag goes along
// so that the module knows its state.
NTSTATUS CMixBus::Process1(const DspBufferTriple& a, ULONG, LONG) {
    if (HandsOutNothing(1))
        return 0;
    m_groups[m_homeGroup][0]->AddToOutput(a.left, a.right, a.filled);
    return 0;
}

// Here the second destination takes slot 1. Process3 gives its second destination slot 2 and its
// third slot 1, so the two mappings must not be merged.
NTSTATUS CMixBus::Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG, LONG) {
    if (HandsOutNothing(2))
        return 0;
    CRateGroupModule* const* home = m_groups[m_homeGroup];
    home[0]->AddToOutput(a.left, a.right, a.filled);
    if (home[1] != nullptr)
        home[1]->AddToOutput(b.left, b.right, b.filled);
    return 0;
}

NTSTATUS CMixBus::Process3(const DspBufferTriple& a, const DspBufferTriple& b,
                           const DspBufferTriple& c, ULONG, LONG) {
    if (HandsOutNothing(3))
        return 0;
    CRateGroupModule* const* home = m_groups[m_homeGroup];
    home[0]->AddToOutput(a.left, a.right, a.filled);
    if (home[2] != nullptr)
        home[2]->AddToOutput(b.left, b.right, b.filled);
    if (home[1] != nullptr)
        home[1]->AddToOutput(c.left, c.right, c.filled);
    return 0;
}

NTSTATUS CMixBus::Process4(const DspBufferTriple& a, const DspBufferTriple& b,
                           const DspBufferTriple& c, const DspBufferTriple& d, ULONG frames,
                           LONG mode) {
    // Asked for all four pairs before Process3 runs, since Process3 would only cover three. Once
    // past this test, the same test inside Process3 is false as well.
    if (HandsOutNothing(4))
        return 0;
    Process3(a, b, c, frames, mode);
    CRateGroupModule* back = m_groups[m_homeGroup][3];
    if (back != nullptr)
        back->AddToOutput(d.left, d.right, d.filled);
    return 0;
}

// Unlike Process3, this fills the buffers in plain slot order: slot 1 goes to buffers 2 and 3,
// slot 2 to buffers 4 and 5. It overwrites and does not add.
NTSTATUS CMixBus::Read6(float* const* buffers, ULONG frames) {
    CRateGroupModule* const* home = m_groups[m_homeGroup];
    for (ULONG slot = 0; slot < 3; ++slot) {
        float* left = buffers[2 * slot];
        float* right = buffers[2 * slot + 1];
        if (home[slot] != nullptr) {
            home[slot]->CopyToOutputAll(slot == 0, left, right, frames);
        } else {
            // A pair the bus does not have is written as silence, so the caller never reads stale
            // samples.
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
        }
    }
    return 0;
}

// Needs eight buffers; the last two take slot 3.
NTSTATUS CMixBus::Read8(float* const* buffers, ULONG frames) {
    Read6(buffers, frames);
    CRateGroupModule* back = m_groups[m_homeGroup][3];
    if (back != nullptr) {
        back->CopyToOutputAll(false, buffers[6], buffers[7], frames);
    } else {
        std::fill(buffers[6], buffers[6] + frames, 0.0f);
        std::fill(buffers[7], buffers[7] + frames, 0.0f);
    }
    return 0;
}

ULONG CMixBus::VoiceOutputCount(ULONG channels, ULONG code) const {
    // Even a mono source feeds both channels of a stereo bus.
    if (m_kind == kStereo)
        return 2;
    if (m_kind != k3D && m_kind != kReverb)
        return channels;
    // The 3D and reverb buses feed a voice out to the speaker layout.
    const SpeakerLayout* layout = FindSpeakerLayout(code);
    // An unknown speaker code falls back to two outputs. A layout asking for eight is cut to six
    // when the engine itself has six channels.
    ULONG outputs = layout != nullptr ? layout->outputs3D : 2;
    if (outputs > 6 && m_engine->GetChannelCount() == 6)
        outputs = 6;
    return outputs;
}

NTSTATUS CMixBus::AddSource(IDspVolumeControl** result, IDspBufferDataSource* source,
                            const WAVEFORMATEX* format, IUnknown* outer, ULONG is3D, ULONG code) {
    if (source == nullptr || format == nullptr)
        return E_INVALIDARG;
    const WORD bits = format->wBitsPerSample;
    // All checks come before the voice is created, so a refused format leaves the bus untouched.
    if ((bits != 16 && bits != 32) || format->nChannels < 1 || format->nChannels > 8)
        return DSPERR_BADFORMAT;
    // A rate without a group on this bus has no module to mix into.
    CRateGroupModule* module = GetModule(format->nSamplesPerSec, 0);
    if (module == nullptr)
        return DSPERR_BADFORMAT;

    auto* voice = new CMixVoice(outer);
    if (voice == nullptr)
        return E_OUTOFMEMORY;
    // Held across Init: the source's SetSink takes the reference that keeps the voice.
    voice->NonDelegatingAddRef();
    // The fade ramps come from the module of the source's own rate, so they suit the rate the
    // voice is mixed at.
    const NTSTATUS status =
        voice->Init(this, result, source, format, is3D,
                    m_parameters->GetWord(DspParameterBlock::k3DPanMode), module->GetFadeInRamp(),
                    module->GetFadeOutRamp(), VoiceOutputCount(format->nChannels, code));
    // Init may have stored the interface before it failed, and the release below may destroy the
    // voice, so the caller must not keep that pointer.
    if (!NT_SUCCESS(status) && result != nullptr)
        *result = nullptr;
    // Drops the guard reference. After a success the source's reference keeps the voice; after a
    // failure with no other holder it is destroyed here.
    voice->NonDelegatingRelease();
    return status;
}

NTSTATUS CMixBus::ConnectToGroup(IDspNode* node, ULONG rate, ULONG kind, ULONG wide) {
    if (node == nullptr)
        return E_INVALIDARG;
    CRateGroupModule* module = GetModule(rate, 0);
    if (module == nullptr)
        return DSPERR_BADFORMAT;
    return CConnectionModule::Connect(module, node, kind, wide);
}

// Only the low byte of the configuration is the speaker code. Telling the front module is enough,
// as it was given the group's other pairs in Init.
void CMixBus::ApplySpeakerConfig() {
    const ULONG code = m_engine->GetEffectiveSpeakerConfig() & 0xFF;
    for (ULONG g = 0; g < m_groupCount; ++g)
        m_groups[g][0]->SetSpeakerConfig(code);
}

// When the consumer is a CConnectionModule this raises its active flag, without which
// ProcessIfActive never pulls from the bus.
NTSTATUS CMixBus::Start() {
    return m_consumer != nullptr ? m_consumer->Start() : E_OUTOFMEMORY;
}

NTSTATUS CMixBus::Stop() {
    return m_consumer != nullptr ? m_consumer->Stop() : E_OUTOFMEMORY;
}

NTSTATUS CMixBus::GetPosition(PULONG position) {
    return m_consumer != nullptr ? m_consumer->GetPosition(position) : E_OUTOFMEMORY;
}

NTSTATUS CMixBus::SetPosition(ULONG frames) {
    return m_consumer != nullptr ? m_consumer->SetPosition(frames) : E_OUTOFMEMORY;
}

// A consumer that does not report a position, such as a CConnectionModule, makes this 0 every
// time; the question only makes sense for a bus with a real output behind it.
ULONG CMixBus::HasRoom(ULONG frames) {
    if (m_consumer == nullptr)
        return 0;
    ULONG position = 0;
    // A consumer that cannot say where it is gets no more blocks this tick.
    if (!NT_SUCCESS(m_consumer->GetPosition(&position)))
        return 0;
    const NTSTATUS room = m_consumer->IsSpaceAvailable(frames);
    // The bus length in frames at the output rate: 30 ms at 48000 Hz gives 1440. The product is
    // taken in 64 bits so that it cannot wrap before the division.
    const ULONG limit = static_cast<ULONG>(static_cast<ULONGLONG>(m_latency) * m_outputRate / 1000);
    // A consumer exactly at the limit already counts as full.
    return position < limit ? static_cast<ULONG>(room) : 0;
}

// Frames the 44.1 kHz group mixes for a block of n. A block of 128 needs about 117.6 such frames,
// so the group mixes 128 each time and drops to 64 once its FIFO holds more than 58 (128 * 201 /
// 441). This keeps the surplus from piling up.
ULONG CMixBus::Frames44(ULONG n) const {
    if (m_rate == 44100)
        return n;
    const CRateGroupModule* module = m_groups[k44100][0];
    return module->GetFifoCount() > n * 201 / 441 ? n / 2 : n;
}

// The opposite case: on a 44.1 kHz bus a block of 128 uses about 139.3 frames at 48 kHz, so the
// group mixes 256 when its FIFO holds 10 or fewer (128 * 39 / 480) and 128 otherwise.
ULONG CMixBus::Frames48(ULONG n) const {
    // Has to come first, because without a 48 kHz group there is no module whose FIFO could be
    // asked.
    if (m_groupCount <= static_cast<ULONG>(k48000))
        return 0;
    if (m_rate != 44100)
        return n;
    return m_groups[k48000][0]->GetFifoCount() > n * 39 / 480 ? n : 2 * n;
}

// Moves one pair's sound step by step from the outermost rates to the home group; true when any
// step reported sound. The results are joined with |=, which still runs every conversion after one
// has returned true.
bool CMixBus::ConvertPair(ULONG p, ULONG frames) {
    auto G = [this, p](LONG g) { return Group(g, p); };
    bool mixed = false;
    // A quiet source gives nothing and its housekeeping has nothing to do.
    auto up = [&](LONG to) {
        if (G(to) != nullptr && G(to - 1) != nullptr && !Skips(static_cast<ULONG>(to - 1)))
            mixed |= G(to)->ConvertFrom(G(to - 1), 0);
    };
    auto down = [&](LONG to) {
        if (G(to) != nullptr && G(to + 1) != nullptr && !Skips(static_cast<ULONG>(to + 1)))
            mixed |= G(to)->ConvertFrom(G(to + 1), 1);
    };
    // Each step reads what the step before it wrote, so the order matters: 11025 must reach the
    // 22050 group before that group is converted to 44100. Swapping two steps would leave sound
    // out of this block.
    switch (m_rate) {
        case 44100:
            up(k22050);
            up(k44100);
            down(k96000);
            down(k48000);
            // The resamplers are called on the source with the destination as argument, the
            // reverse of ConvertFrom. The test is needed because a bus with three groups has no 48
            // kHz group.
            if (G(k48000) != nullptr)
                mixed |= G(k48000)->ResampleTo44k(G(k44100), frames);
            break;
        case 48000:
            up(k22050);
            up(k44100);
            down(k96000);
            down(k48000);
            mixed |= G(k44100)->ResampleTo48k(G(k48000), frames);
            break;
        case 96000:
            up(k22050);
            up(k44100);
            mixed |= G(k44100)->ResampleTo48k(G(k48000), frames);
            // The 96 kHz group receives from both sides here: first from 192 kHz above, then from
            // 48 kHz, which by now also holds the resampled 44.1 kHz sound.
            down(k96000);
            up(k96000);
            break;
        case 192000:
            up(k22050);
            up(k44100);
            mixed |= G(k44100)->ResampleTo48k(G(k48000), frames);
            up(k96000);
            up(k192000);
            break;
        // Buses at 11025 or 22050 Hz convert nothing and report false, which also keeps Run from
        // starting the enhancement stages.
        default:
            break;
    }
    return mixed;
}

void CMixBus::RunStages(ULONG frames) {
    // A denormal guard on every channel the enhancement stages would see.
    for (ULONG c = 0; c < m_channels; ++c) {
        if (m_channelList[c] != nullptr)
            m_channelList[c][0] += 1e-12f;
    }
    // Read again on every pass, so a switch takes effect with the next block.
    const ULONG clarityOn = m_parameters->GetWord(DspParameterBlock::kVoiceClarityOn);
    const ULONG enhancerOn = m_parameters->GetWord(DspParameterBlock::kClarivexOn);
    if (frames > 0 && (clarityOn != 0 || enhancerOn != 0)) {
        // Voice clarity runs before the enhancer, which then works on its result, since both
        // change the same channel buffers.
        if (clarityOn != 0 && MakeStage(m_voiceClarity, CreateVoiceClarity, frames)) {
            const auto level =
                static_cast<LONG>(m_parameters->GetWord(DspParameterBlock::kVoiceClarityLevel));
            const auto second = static_cast<LONG>(
                m_parameters->GetWord(DspParameterBlock::kVoiceClaritySecondLevel));
            if (m_voiceClarity->GetLevel() != level)
                m_voiceClarity->SetLevel(level);
            if (m_voiceClarity->GetSecondLevel() != second)
                m_voiceClarity->SetSecondLevel(second);
            RunStage(m_voiceClarity, m_voiceClarityCounter, m_voiceClarityWasOn, frames);
        }
        if (enhancerOn != 0 && MakeStage(m_enhancer, CreateClarivexEnhancer, frames)) {
            const auto level =
                static_cast<LONG>(m_parameters->GetWord(DspParameterBlock::kClarivexLevel));
            if (m_enhancer->GetLevel() != level)
                m_enhancer->SetLevel(level);
            RunStage(m_enhancer, m_enhancerCounter, m_enhancerWasOn, frames);
        }
        // Keeps the level at which the processed signal ended, for the pass after both stages are
        // switched off to fade from.
        HoldNextSample(m_hold, m_channelList, m_channels, frames);
    } else if (frames > 0 && (m_voiceClarityWasOn != 0 || m_enhancerWasOn != 0)) {
        // The front pair fades from where the stages left it.
        FadeFromHold(m_hold, m_channelList, std::min(m_channels, 2u), frames);
    }
    // Written last, since the code above compares against the previous pass. These values restart
    // a stage's hand-over when it comes back on and limit the fade-out to a single pass.
    m_voiceClarityWasOn = clarityOn;
    m_enhancerWasOn = enhancerOn;
}

// Made once, with the first stage: a pass that finds no dry copy does without the hand-over
// rather than allocating on the render path again.
void CMixBus::MakeDryBuffers(ULONG frames) {
    if (m_dryBlock != nullptr)
        return;
    // Sized for the largest block the bus renders, so a later longer pass cannot run past it.
    const ULONG capacity = std::max(frames, m_groups[m_homeGroup][0]->GetBlock());
    // One allocation holds the channels one after another with m_dryFrames as the stride: for 6
    // channels of 128 frames it is 768 floats, and channel 2 starts at float 256.
    m_dryBlock = static_cast<float*>(DspAlloc(SIZE_T{capacity} * m_channels * sizeof(float)));
    if (m_dryBlock != nullptr)
        m_dryFrames = capacity;
}

// Switch-in hand-over: four passes let the dry signal through while the stage warms up, the
// fifth cross-fades from dry to processed, later ones pass the processed signal.
template <typename Stage>
void CMixBus::RunStage(Stage* stage, ULONG& counter, ULONG wasOn, ULONG frames) {
    constexpr ULONG kDryPasses = 4;
    // The stage was off in the previous pass, so its hand-over starts again from the dry signal.
    if (wasOn == 0)
        counter = 0;
    const auto process = [&] {
        const auto channels = static_cast<LONG>(m_channels);
        stage->Process(m_channelList, channels, m_channelList, channels, static_cast<LONG>(frames));
    };
    // Without the dry copy the processed signal passes at once and the counter stays.
    if (m_dryBlock == nullptr || frames > m_dryFrames) {
        process();
        return;
    }
    float* dry[8] = {};
    for (ULONG c = 0; c < m_channels; ++c)
        dry[c] = Dry(c);
    // The stage overwrites its own input, so the dry copy has to be taken before it processes.
    RunHandingOver(
        counter, kDryPasses, m_channelList, dry, m_channels, frames,
        [&] { KeepDry(dry, m_channelList, m_channels, frames); }, process);
}

// A stage is made on first use, with the dry copy its hand-over needs; false while it cannot be.
template <typename Stage>
bool CMixBus::MakeStage(Stage*& stage, LONG (*create)(ULONG, LONG, Stage**), ULONG frames) {
    if (stage == nullptr) {
        // The factory returns 1 whether or not it succeeded, so only the pointer tells. If it
        // stays null, the next pass tries again.
        create(m_rate, static_cast<LONG>(m_channels), &stage);
        if (stage != nullptr)
            MakeDryBuffers(frames);
    }
    return stage != nullptr;
}

// Runs one pass: mix, convert, enhance, notify. The pass bits decide how far it gets, so the main
// bus needs two calls per block.
void CMixBus::Run(ULONG op, ULONG frames) {
    m_op = op;
    m_block = frames;
    if (m_consumer == nullptr)
        return;
    const ULONG a = Frames44(frames);
    const ULONG b = Frames48(frames);
    // Frames per group, lowest rate first. On a 48 kHz bus with frames at 128 this gives 32, 64,
    // 128, 128, 256, 512; when Frames44 answers 64, the first three become 16, 32, 64.
    const ULONG groupFrames[6] = {a / 4, a / 2, a, b, 2 * b, 4 * b};
    for (ULONG g = 0; g < m_groupCount; ++g) {
        if (!Skips(g))
            m_groups[g][0]->MixVoices(op, groupFrames[g]);
    }
    // The main bus's voices stay in their groups here until the following node pass adds its
    // producers and converts both together.
    if (op & CRateGroupModule::kOpPlainPass)
        return;
    // Judged before the conversion, which marks the home group as holding its (silent) output.
    m_heldNothing = HoldsNothing();
    bool mixed = false;
    // Every pair is converted even after one has reported sound, because the converters also do
    // their housekeeping in this call.
    for (ULONG p = 0; p < m_channels / 2; ++p)
        mixed |= ConvertPair(p, frames);
    // Judged once the conversions have done the sources' housekeeping.
    if (m_outerGroups != 0 && !m_outerQuiet)
        m_outerQuiet = OuterGroupsQuiet();
    // The enhancement stages of a bus with no source would only process their own denormal
    // guard.
    if (mixed && !m_heldNothing &&
        (m_kind == kStereo || m_kind == kMultichannelA || m_kind == kMultichannelB)) {
        // Uses the home group's own frame count and not the frames argument, as the two can
        // differ.
        RunStages(m_groups[m_homeGroup][0]->GetFrames());
    }
    // Comes last, when the home group holds the finished block for the consumer to pull. A 3D pass
    // lacks this bit and ends without notifying anyone.
    if (op & CRateGroupModule::kOpSecondPlainPass)
        m_consumer->Service();
}
