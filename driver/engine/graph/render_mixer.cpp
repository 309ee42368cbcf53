#include "driver/engine/graph/render_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/smart_volume.h"
#include "driver/effects/enhance/tpdf_dither.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/spatial/bass_manager.h"
#include "driver/effects/spatial/headphone_virtualizer.h"
#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/speaker_panner.h"
#include "driver/effects/spatial/speaker_virtualizer.h"
#include "driver/effects/spatial/vantor_headphone_v2.h"
#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/dsp_trace.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/graph/stage_hand_over.h"

namespace {

using Words = DspParameterBlock;

}  // namespace

CRenderMixer::CRenderMixer() : CDspUnknown(nullptr) {}

CRenderMixer::~CRenderMixer() {
    if (m_consumer != nullptr) {
        IDspNodeControl* consumer = m_consumer;
        m_consumer = nullptr;
        consumer->Release();
    }
    DetachStereoInput();
    DetachOutputRateInput();
    // The high-rate merge module is the high-rate bus's consumer and goes with that bus: the
    // graph takes the bus apart before the mixer, and no block runs in between.
    m_highRateMerge = nullptr;
    DspFree(m_workBlock);
    if (m_panner != nullptr)
        m_panner->FreeBuffers();
    DeleteInEngineBlock(m_panner);
    DeleteInEngineBlock(m_equaliser);
    FreePitchShifter();
    DeleteInEngineBlock(m_bassManager);
    DeleteInEngineBlock(m_convolver);
    DeleteInEngineBlock(m_vantorV2);
    if (m_smartVolume != nullptr)
        m_smartVolume->FreeBuffers();
    DeleteInEngineBlock(m_smartVolume);
    if (m_adaptiveVolume != nullptr)
        m_adaptiveVolume->Destroy();
    if (m_virtualBass != nullptr)
        m_virtualBass->Destroy();
    FreeConverters();
}

void CRenderMixer::FreeConverters() {
    for (ULONG c = 0; c < 8; ++c) {
        DeleteInEngineBlock(m_interpolators[c]);
        DeleteInEngineBlock(m_decimators[c]);
        DeleteInEngineBlock(m_dithers[c]);
    }
}

void CRenderMixer::FreePitchShifter() {
    if (m_pitchShifter != nullptr)
        m_pitchShifter->FreeBuffers();
    DeleteInEngineBlock(m_pitchShifter);
}

void CRenderMixer::DestroyUnconnected() {
    NonDelegatingAddRef();
    NonDelegatingRelease();
}

HRESULT CRenderMixer::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl)) {
        *out = static_cast<IDspNodeControl*>(this);
    } else if (IsEqualGUID(iid, IID_IDspNode)) {
        *out = static_cast<IDspNode*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

HRESULT CRenderMixer::Init(CEngineContext* engine, IDspMixBus* mainBus, ULONG code,
                           ULONG internalRate, ULONG outputRate, ULONG inputChannels) {
    if (engine == nullptr || mainBus == nullptr)
        return E_INVALIDARG;
    const SpeakerLayout* layout = FindSpeakerLayout(code);
    if (layout == nullptr)
        return E_INVALIDARG;
    m_engine = engine;
    m_parameters = engine->GetParameterBlock();
    m_internalRate = internalRate;
    m_outputRate = outputRate;
    m_inputChannels = std::min(inputChannels, 8u);
    m_3dOn = m_parameters->Take3DEnable(m_consumerBit);
    m_block = kBlock;
    m_code = layout->kept;
    m_outputChannels = layout->outputs;
    m_bassLayout = layout->bassLayout;
    m_hasLfe = layout->lfe;

    if ((outputRate == 96000 && internalRate == 48000) ||
        (outputRate == 88200 && internalRate == 44100)) {
        m_conversion = kTwice;
    } else if ((outputRate == 192000 && internalRate == 48000) ||
               (outputRate == 176400 && internalRate == 44100)) {
        m_conversion = kFourTimes;
    } else if (outputRate == 8000) {
        m_conversion = kSixth;
    } else {
        m_conversion = kCopy;
    }

    // Eight working channels whatever the counts, so every down-mix finds its inputs; each is
    // preceded by the 2x interpolator's history.
    const SIZE_T floats =
        8 * (kHistory + kBlock) + 8 * kOutputCapacity + 2 * kOutputCapacity + 8 * kOutputCapacity;
    m_workBlock = static_cast<float*>(DspAlloc(floats * sizeof(float)));
    if (m_workBlock == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_workBlock, 0, floats * sizeof(float));
    float* p = m_workBlock;
    for (auto& channel : m_working) {
        channel = p + kHistory;
        p += kHistory + kBlock;
    }
    for (auto& channel : m_output) {
        channel = p;
        p += kOutputCapacity;
    }
    for (auto& channel : m_inputScratch) {
        channel = p;
        p += kOutputCapacity;
    }
    for (auto& channel : m_dry) {
        channel = p;
        p += kOutputCapacity;
    }

    SetChannelMap(engine->GetChannelMap());
    CreatePanner();

    // The stages that cannot be made are left out; the chain runs without them.
    m_equaliser = NewInEngineBlock<CGraphicEq>();
    if (m_equaliser != nullptr) {
        m_equaliser->Init(m_working, static_cast<LONG>(std::min(m_outputChannels, m_inputChannels)),
                          engine);
    }

    m_vocalLevel = std::min(m_parameters->GetWord(Words::kVocalFadingLevel), 100u);
    const bool karaoke = m_parameters->GetWord(Words::kKaraokeOn) != 0;
    m_vocalFadingOn = karaoke && m_parameters->GetWord(Words::kVocalFadingOn) != 0 ? 1 : 0;
    SetKey(m_parameters->GetLong(Words::kKeyShift));
    EnableKeyShift(karaoke && m_parameters->GetWord(Words::kKeyShiftOn) != 0 ? 1 : 0);
    m_mixerOption = engine->GetMixerOption();

    m_parameters->SetMark(Words::kChannelLevelMark, m_consumerBit);

    const ULONG smartBlock = outputRate == 96000 || outputRate == 88200     ? 256
                             : outputRate == 192000 || outputRate == 176400 ? 512
                                                                            : kBlock;
    m_smartVolume = NewInEngineBlock<CSmartVolume>(static_cast<LONG>(m_outputChannels),
                                                   static_cast<LONG>(smartBlock), m_parameters);
    UpdateChannelGains();
    if (m_smartVolume != nullptr && m_smartVolume->Init(outputRate) == 0) {
        // Without its filters the stage cannot run; the chain goes on without it.
        m_smartVolume->FreeBuffers();
        DeleteInEngineBlock(m_smartVolume);
    }
    if (m_smartVolume != nullptr) {
        m_smartVolume->SetParams(m_parameters->GetLong(Words::kSmartVolumeLevel));
    }

    // A switched-on virtualiser is made now; one that cannot be made leaves its feature without
    // effect.
    if (m_parameters->IsVantorHeadphoneActive() != 0)
        EnableHrtfConvolver(1);
    else if (m_parameters->IsVantorHeadphoneV2Active() != 0)
        EnableVantorHeadphoneV2(1);
    else if (m_parameters->IsSpeakerConvolverActive() != 0)
        EnableHrtfConvolver(1);
    CreateBassManager();

    m_sampleFormat = m_parameters->GetWord(Words::kOutputSampleFormat);

    // Rate-conversion and dither states are the only stages the chain cannot do without.
    for (ULONG c = 0; c < m_outputChannels; ++c) {
        bool made = true;
        if (m_conversion == kFourTimes)
            made = (m_interpolators[c] = NewInEngineBlock<CInterpolator4x>()) != nullptr;
        if (m_conversion == kSixth)
            made = (m_decimators[c] = NewInEngineBlock<CDecimator6x>()) != nullptr;
        if (made && m_parameters->GetWord(Words::kDither) != 0)
            made = (m_dithers[c] = NewInEngineBlock<CTpdfDither>()) != nullptr;
        if (!made) {
            FreeConverters();
            DspFree(m_workBlock);
            m_workBlock = nullptr;
            return E_OUTOFMEMORY;
        }
    }

    // Last, so that a mixer whose Init failed is held by no bus.
    m_source = mainBus;
    mainBus->ConnectOutput(static_cast<IDspNodeControl*>(this));
    return 0;
}

// The panner and the bass manager are left out when they cannot be made; the chain runs on.
void CRenderMixer::CreatePanner() {
    m_panner = NewInEngineBlock<CSpeakerPanner>(m_inputChannels, m_code);
    if (m_panner == nullptr)
        return;
    if (m_panner->Init() == 0) {
        DeleteInEngineBlock(m_panner);
        return;
    }
    for (ULONG i = 0; i < m_inputChannels; ++i) {
        m_panner->SetChannelAngle(i, m_parameters->GetFloat(Words::kSpeakerAzimuth0 + i),
                                  m_parameters->GetFloat(Words::kSpeakerGain0 + i));
    }
    // Every consumer re-reads the 3D group on its next block.
    m_parameters->SetMark(Words::k3DMark, Words::kAllConsumers);
}

void CRenderMixer::CreateBassManager() {
    m_bassManager = NewInEngineBlock<CBassManager>(
        m_parameters, m_bassLayout, m_hasLfe, 100.0f, static_cast<float>(m_internalRate),
        m_parameters->GetWord(Words::kBassFullRange), m_parameters->GetWord(Words::kBassLargeKeep),
        1u);
    if (m_bassManager != nullptr && m_bassManager->Init() == 0)
        DeleteInEngineBlock(m_bassManager);
}

ULONG CRenderMixer::EnableVantorHeadphoneV2(ULONG on) {
    if (on == 0)
        return 1;
    if (m_vantorV2 == nullptr) {
        m_vantorV2 = NewInEngineBlock<CVantorHeadphoneV2>();
        if (m_vantorV2 == nullptr)
            return 0;
    } else if (m_parameters->GetWord(Words::kVantorHeadphoneV2On) != 0) {
        return 1;
    }
    // Set for the internal rate: the stage runs on the internal-rate block.
    m_vantorV2->Init();
    m_vantorV2->Set(m_internalRate, static_cast<LONG>(m_inputChannels) - 1);
    return 1;
}

ULONG CRenderMixer::EnableHrtfConvolver(ULONG on) {
    if (on == 0)
        return 1;
    const bool headphones = m_code == SpeakerCode::kHeadphones;
    const ULONG room = m_parameters->GetWord(headphones ? Words::kVantorHeadphoneRoom
                                                        : Words::kSpeakerConvolverRoom);
    if (m_convolver == nullptr) {
        const FilterCoefficientSet* set = m_engine->GetCoefficientSet();
        if (set == nullptr || !set->IsLoaded())
            return 0;
        HrtfRecord records[kCoefficientRecordCount];
        for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
            records[k] = {set->GetRecord(k), set->GetRecordLength(k)};
        m_convolver =
            NewInEngineBlock<CHrtfConvolver>(records, kCoefficientRecordCount, m_parameters);
        if (m_convolver == nullptr)
            return 0;
        if (m_convolver->InitFft() == 0 || m_convolver->LoadFilters() == 0) {
            // The file was read but its records do not give the default filters.
            DspTrace("HRTF filters unusable in the filter coefficient file; convolver stays off");
            DeleteInEngineBlock(m_convolver);
            return 0;
        }
        m_convolver->SetRoom(room, m_internalRate);
        m_convolverCounter = 0;
        return 1;
    }
    // A convolver that was off kept the blocks, history and tail of its last run; they are
    // cleared so that switching on again does not play them. The feature word of this layout
    // tells whether it was off (the caller stores the new switch after this call).
    const ULONG feature = headphones ? Words::kVantorHeadphoneOn : Words::kSpeakerConvolverOn;
    if (m_parameters->GetWord(feature) == 0) {
        m_convolver->LoadFilters();
        m_convolver->SetRoom(room, m_internalRate);
        m_convolverCounter = 0;
    }
    return 1;
}

void CRenderMixer::SetConvolverRoom(ULONG room) {
    m_convolverRoom = room;
    if (m_convolver != nullptr) {
        m_convolver->SetRoom(room, m_internalRate);
        m_convolverCounter = 0;
    }
}

void CRenderMixer::SetChannelAngle(ULONG channel, float azimuth, float /*elevation*/, float gain) {
    if (m_panner != nullptr)
        m_panner->SetChannelAngle(channel, azimuth, gain);
}

HRESULT CRenderMixer::ConnectHighRateBus(IDspNode* highRateBus) {
    if (m_highRateMerge != nullptr)
        return 0;
    return CConnectionModule::ConnectMixer(&m_highRateMerge, highRateBus);
}

NTSTATUS CRenderMixer::ConnectOutput(IDspNodeControl* consumer) {
    DspReplaceReference(m_consumer, consumer);
    return 0;
}

NTSTATUS CRenderMixer::Start() {
    if (m_equaliser != nullptr)
        m_equaliser->ResetGainCache();
    auto* room =
        static_cast<CSfxRoom*>(m_parameters->GetOwnedObject(DspParameterBlock::kRoomWrapper));
    if (room != nullptr) {
        const WAVEFORMATEX format = CSfxRoom::EngineFormat(m_internalRate);
        room->SetFormat(&format);
    }
    return m_consumer != nullptr ? m_consumer->Start() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::Stop() {
    return m_consumer != nullptr ? m_consumer->Stop() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::Service() {
    if (m_consumer != nullptr)
        m_consumer->Service();
    return 0;
}

NTSTATUS CRenderMixer::GetPosition(PULONG position) {
    return m_consumer != nullptr ? m_consumer->GetPosition(position) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::SetPosition(ULONG position) {
    return m_consumer != nullptr ? m_consumer->SetPosition(position) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderMixer::IsSpaceAvailable(ULONG frames) {
    return m_consumer != nullptr ? m_consumer->IsSpaceAvailable(frames) : 0;
}

NTSTATUS CRenderMixer::Read(PUCHAR ring, ULONG ringSize, PULONG writeOffset) {
    if (writeOffset == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS read = m_inputChannels == 6 ? m_source->Read6(m_working, kBlock)
                                               : m_source->Read8(m_working, kBlock);
    if (read != 0)
        return read;
    Process(ring, ringSize, writeOffset);
    return 0;
}

HRESULT CRenderMixer::AttachInput(IDspNode*& slot, IUnknown* node) {
    if (slot != nullptr || node == nullptr)
        return 0;
    IDspNode* input = nullptr;
    if (FAILED(node->QueryInterface(IID_IDspNode, reinterpret_cast<PVOID*>(&input))))
        return 0;
    // The engine keeps the node and detaches it before it goes; the mixer only borrows it.
    input->Release();
    slot = input;
    input->ConnectOutput(static_cast<IDspNodeControl*>(this));
    return 0;
}

HRESULT CRenderMixer::DetachInput(IDspNode*& slot) {
    if (slot != nullptr)
        slot->ConnectOutput(nullptr);
    slot = nullptr;
    return 0;
}

HRESULT CRenderMixer::EnableKeyShift(ULONG on) {
    if (on == 0) {
        m_keyShiftOn = 0;
        FreePitchShifter();
        return 0;
    }
    if (m_keyShiftOn != 0 && m_pitchShifter != nullptr)
        return 0;
    m_pitchShifter = NewInEngineBlock<CPitchShifter>(m_engine);
    if (m_pitchShifter == nullptr)
        return E_OUTOFMEMORY;
    if (m_pitchShifter->Init(static_cast<LONG>(m_inputChannels), 140, 1) != 1) {
        FreePitchShifter();
        return E_OUTOFMEMORY;
    }
    m_pitchShifter->SetKey(m_key);
    m_keyShiftOn = 1;
    return 0;
}

HRESULT CRenderMixer::SetKey(LONG semitones) {
    m_key = semitones;
    if (m_keyShiftOn != 0 && m_pitchShifter != nullptr)
        m_pitchShifter->SetKey(semitones);
    return 0;
}

void CRenderMixer::SetSmartVolumeParams(ULONG value) {
    if (m_smartVolume != nullptr)
        m_smartVolume->SetParams(static_cast<LONG>(value));
}

void CRenderMixer::UpdateControls() {
    if (m_parameters->TestMark(Words::k3DMark, m_consumerBit) != 0)
        m_3dOn = m_parameters->Take3DEnable(m_consumerBit);
    if (m_parameters->GetWord(Words::kKaraokeMark) != 0) {
        // Cleared before the words are read: a setter that marks a change meanwhile is seen on
        // the next block instead of being lost.
        m_parameters->ClearMark(Words::kKaraokeMark, Words::kAllConsumers);
        const bool karaoke = m_parameters->GetWord(Words::kKaraokeOn) != 0;
        EnableKeyShift(karaoke && m_parameters->GetWord(Words::kKeyShiftOn) != 0 ? 1 : 0);
        m_vocalFadingOn = karaoke && m_parameters->GetWord(Words::kVocalFadingOn) != 0 ? 1 : 0;
        SetKey(m_parameters->GetLong(Words::kKeyShift));
        m_vocalLevel = std::min(m_parameters->GetWord(Words::kVocalFadingLevel), 100u);
    }
    UpdateChannelGains();
}

void CRenderMixer::Process(PUCHAR ring, ULONG ringSize, PULONG writeOffset) {
    UpdateControls();

    EngineEventSet& events = m_engine->GetEvents();
    events.Clear(EngineEventSet::kKaraokeKey);
    if (m_keyShiftOn != 0 && m_pitchShifter != nullptr)
        m_pitchShifter->Process(m_working, static_cast<LONG>(kBlock));
    events.Set(EngineEventSet::kKaraokeKey);

    if (m_vocalFadingOn != 0)
        FadeVocals();
    if (m_stereoInput != nullptr)
        MixStereoInput();
    RunSpatialStage();
    if (m_equaliser != nullptr)
        m_equaliser->Process(static_cast<LONG>(kBlock));
    if (m_inputChannels == 6 && m_outputChannels == 8)
        SplitSixToEight();

    if (m_parameters->GetWord(Words::kVirtualBassOn) != 0) {
        RunVirtualBass();
    } else if (m_virtualBassWasOn != 0) {
        FadeFromHold(m_virtualBassHold, m_working, m_outputChannels, kBlock);
        m_virtualBassWasOn = 0;
    }

    if (m_bassManager != nullptr && m_parameters->GetWord(Words::kBassBypass) == 0)
        m_bassManager->Process(m_working, kBlock);

    if (m_parameters->GetWord(Words::kLfeMute) != 0 && m_outputChannels > 4)
        SilenceLfe();

    const ULONG frames = ConvertRate();
    if (m_highRateMerge != nullptr) {
        // The high-rate bus runs at the output rate, so it fills the converted block's frames.
        ULONG filled = 1;
        m_highRateMerge->ProcessIfActive(DspBufferTriple{m_output[0], m_output[1], &filled}, frames,
                                         0);
    }
    RunVolumeStage(frames);
    if (m_parameters->GetWord(Words::kDither) != 0 && m_sampleFormat == 0) {
        for (ULONG c = 0; c < m_outputChannels; ++c) {
            if (m_dithers[c] != nullptr)
                m_dithers[c]->Process(m_output[c], m_output[c], static_cast<LONG>(frames));
        }
    }
    WriteBlock(ring, ringSize, writeOffset, frames);
}

// The speaker-layout stage: the down-mixes and, on a stereo output, the virtualisers.
//
// A virtualiser that is switched on but does not render this block (the HRTF convolver whose
// filter file is missing, or any other behind the upmix branch, which only convolves) must not
// keep a stereo output from its fold-down: the block then takes the down-mix of an output
// without a virtualiser instead of losing its centre and surround channels.
void CRenderMixer::RunSpatialStage() {
    m_virtualizerIdle = 0;
    m_convolverRan = 0;
    RunLayoutStage();
    // The first block without the convolver fades in from where its output was heading.
    if (m_convolverWasOn != 0 && m_convolverRan == 0) {
        FadeFromHold(m_convolverHold, m_working, 2, kBlock);
        m_convolverWasOn = 0;
    }
}

void CRenderMixer::RunLayoutStage() {
    const ULONG upmix = m_parameters->GetWord(Words::kUpmixMode);
    const bool wide = m_parameters->GetWord(Words::kWideSurround) != 0;
    if ((upmix & 1) != 0) {
        const Fold fold = wide ? &CRenderMixer::DownmixMatrix : &CRenderMixer::DownmixPlain;
        if (m_bassLayout == BassLayout::kStereo && m_convolver != nullptr &&
            IsConvolverFeatureOn()) {
            RunConvolver(fold, fold);
            return;
        }
        m_virtualizerIdle = m_outputChannels == 2 ? 1 : 0;
        (this->*fold)();
        // The convolver leaves the block as it is unless its feature is on for this layout.
        if (m_bassLayout == BassLayout::kStereo && m_convolver != nullptr)
            m_convolver->Process(m_working, m_working, kBlock);
        return;
    }
    const bool panned = m_3dOn != 0 && m_panner != nullptr;
    if (m_bassLayout == BassLayout::kStereo) {
        if (panned)
            m_panner->Process(m_working, kBlock);
        if (IsVirtualizerActive() != 0) {
            if (RunVirtualizer() || m_outputChannels != 2)
                return;
            m_virtualizerIdle = 1;
        }
        FoldWithoutVirtualizer();
        const bool headphoneFold = (upmix & 8) != 0 && m_code == SpeakerCode::kHeadphones;
        if (!headphoneFold && m_roomWasOn != 0) {
            FadeFromHold(m_roomHold, m_working, 2, kBlock);
            m_roomWasOn = 0;
        }
        return;
    }
    if (panned) {
        m_panner->Process(m_working, kBlock);
        return;
    }
    FoldWithoutVirtualizer();
}

// The fold of the working channels onto the output layout when no virtualiser renders.
void CRenderMixer::FoldWithoutVirtualizer() {
    if ((m_parameters->GetWord(Words::kUpmixMode) & 8) != 0 && m_code == SpeakerCode::kHeadphones &&
        m_bassLayout == BassLayout::kStereo)
        DownmixHeadphone();
    else if (m_parameters->GetWord(Words::kWideSurround) != 0 && m_3dOn == 0)
        DownmixWide();
    else
        DownmixPlain();
}

// The convolver renders with a latency of three blocks of the chain, and a room change restarts
// it, so each start is handed over: the block folds down as without it while the convolver fills,
// then cross-fades into it.
//
// ahead: the fold that brings the block to the convolver's five channels; dry: the fold the block
// takes without a virtualiser.
void CRenderMixer::RunConvolver(Fold ahead, Fold dry) {
    RunHandingOver(
        m_convolverCounter, kConvolverHandOver, m_working, m_output, 2, kBlock,
        [&] {
            KeepDry(m_dry, m_working, m_inputChannels, kBlock);
            m_virtualizerIdle = 1;
            (this->*dry)();
            m_virtualizerIdle = 0;
            KeepDry(m_output, m_working, 2, kBlock);
            KeepDry(m_working, m_dry, m_inputChannels, kBlock);
        },
        [&] {
            (this->*ahead)();
            m_convolver->Process(m_working, m_working, kBlock);
        });
    m_convolverRan = 1;
    m_convolverWasOn = 1;
    HoldNextSample(m_convolverHold, m_working, 2, kBlock);
}

// The convolver takes five channels: the back pair joins the surround pair first.
void CRenderMixer::FoldBackPair() {
    if (m_inputChannels == 8)
        DownmixHeadphone();
}

bool CRenderMixer::IsConvolverFeatureOn() const {
    return (m_code == SpeakerCode::kHeadphones &&
            m_parameters->GetWord(Words::kVantorHeadphoneOn) != 0) ||
           (m_code == SpeakerCode::kStereo &&
            m_parameters->GetWord(Words::kSpeakerConvolverOn) != 0);
}

// The first virtualiser that applies renders the block onto channels 0 and 1; false when none
// applies (the block is then as it was).
bool CRenderMixer::RunVirtualizer() {
    const bool headphones = m_code == SpeakerCode::kHeadphones;
    if (m_convolver != nullptr && IsConvolverFeatureOn()) {
        RunConvolver(&CRenderMixer::FoldBackPair, &CRenderMixer::FoldWithoutVirtualizer);
        return true;
    }
    if (headphones && m_vantorV2 != nullptr &&
        m_parameters->GetWord(Words::kVantorHeadphoneV2On) != 0) {
        m_vantorV2->UpdateParams(m_working, m_working, kBlock);
        return true;
    }
    if (headphones && m_parameters->GetWord(Words::kHeadphoneVirtualizerOn) != 0) {
        auto* virtualizer = static_cast<CHeadphoneVirtualizer*>(
            m_parameters->GetOwnedObject(DspParameterBlock::kHeadphoneVirtualizer));
        if (virtualizer != nullptr) {
            virtualizer->Process(m_working, m_working, kBlock);
            return true;
        }
    } else if (m_code == SpeakerCode::kStereo &&
               m_parameters->GetWord(Words::kSpeakerVirtualizerOn) != 0) {
        auto* virtualizer = static_cast<CSpeakerVirtualizer*>(
            m_parameters->GetOwnedObject(DspParameterBlock::kSpeakerVirtualizer));
        if (virtualizer != nullptr) {
            virtualizer->Process(m_working, m_working, kBlock);
            return true;
        }
    }
    if (m_parameters->GetWord(Words::kRoomOn) != 0) {
        auto* room =
            static_cast<CSfxRoom*>(m_parameters->GetOwnedObject(DspParameterBlock::kRoomWrapper));
        if (room != nullptr) {
            RunRoom(room);
            return true;
        }
    }
    return false;
}

// The room front end follows the parameter block, each setter called only for a word that
// differs from what the front end holds.
void CRenderMixer::SyncRoom(CSfxRoom* room) {
    const auto word = [this](ULONG index) { return m_parameters->GetWord(index); };
    const ULONG mode = word(Words::kRoomMode);
    if (mode == 0) {
        if (room->IsSpeakerMode() != 1)
            room->SetSpeakerMode(1);
        if (room->GetSpeakerRoom() != word(Words::kSpeakerRoom))
            room->SetSpeakerRoom(word(Words::kSpeakerRoom));
        if (room->GetSpeakerPresetBank() != word(Words::kSpeakerPresetBank))
            room->SetSpeakerPresetBank(word(Words::kSpeakerPresetBank));
        // The word holds the level's index, the front end the level itself.
        if (room->GetLevel() != CSfxRoom::LevelOf(word(Words::kRoomLevel)))
            room->SetLevel(word(Words::kRoomLevel));
        if (room->GetSpeakerRoomSize() != word(Words::kSpeakerRoomSize))
            room->SetSpeakerRoomSize(word(Words::kSpeakerRoomSize));
    } else if (mode == 1) {
        if (room->IsSpeakerMode() != 0)
            room->SetSpeakerMode(0);
        if (room->GetHeadphoneRoom() != word(Words::kHeadphoneRoom))
            room->SetHeadphoneRoom(word(Words::kHeadphoneRoom));
        if (room->GetHeadphonePresetBank() != word(Words::kHeadphonePresetBank))
            room->SetHeadphonePresetBank(word(Words::kHeadphonePresetBank));
    }
}

void CRenderMixer::RunRoom(CSfxRoom* room) {
    SyncRoom(room);
    float* const* x = m_working;
    constexpr float kToUnit = 3.0517578e-05f;
    const float gain = std::pow(10.0f, m_parameters->GetFloat(Words::kRoomGain) / 20.0f) * 32768.0f;
    // The output buffers are free until the rate conversion: they hold the dry pair, what the
    // listener heard before (every channel on its side, centre and LFE on both at -3 dB).
    RunCounted(
        Words::kRoomCounter, kRoomHandOver, m_working, m_output, 2, kBlock,
        [&] {
            for (ULONG i = 0; i < kBlock; ++i) {
                const float d = 0.70795f * (x[4][i] + x[5][i]);
                m_output[0][i] = d + x[0][i] + x[2][i] + x[6][i];
                m_output[1][i] = d + x[1][i] + x[3][i] + x[7][i];
            }
        },
        [&] {
            for (ULONG c = 0; c < 8; ++c) {
                for (ULONG i = 0; i < kBlock; ++i)
                    x[c][i] *= kToUnit;
            }
            // Room order: front pair, centre, LFE, back pair, side pair.
            float* order[8] = {x[0], x[1], x[4], x[5], x[6], x[7], x[2], x[3]};
            room->Process(order, kBlock);
            for (ULONG c = 0; c < 2; ++c) {
                for (ULONG i = 0; i < kBlock; ++i)
                    x[c][i] *= gain;
            }
        });
    m_roomWasOn = 1;
    HoldNextSample(m_roomHold, m_working, 2, kBlock);
}

// The render mixer's stages count their hand-over in a word of the parameter block, which the
// control path sets back to 0 when it switches the stage on; the tick writes it only while the
// hand-over lasts, so a switch-on is never overwritten.
template <typename KeepDryFn, typename StageFn>
void CRenderMixer::RunCounted(ULONG counterWord, ULONG dryBlocks, float* const* x,
                              const float* const* dry, ULONG channels, ULONG frames,
                              KeepDryFn keepDry, StageFn process) {
    const ULONG counter = m_parameters->GetWord(counterWord);
    ULONG next = counter;
    RunHandingOver(next, dryBlocks, x, dry, channels, frames, keepDry, process);
    if (next != counter)
        m_parameters->PutWord(counterWord, next);
}

void CRenderMixer::RunVirtualBass() {
    const ULONG channels = m_outputChannels;
    if (m_virtualBass == nullptr) {
        // Made at the rate the stage runs at, the internal rate, so its band edges are right.
        CVirtualBass::Create(m_internalRate, static_cast<LONG>(channels), &m_virtualBass);
        if (m_virtualBass == nullptr)
            return;
    }
    const ULONG engine = m_parameters->GetWord(Words::kVirtualBassEngine);
    const LONG level = m_parameters->GetLong(Words::kVirtualBassLevel);
    const LONG frequency = m_parameters->GetLong(Words::kVirtualBassFrequency);
    if (m_virtualBass->GetEngine() != engine)
        m_virtualBass->SetEngine(engine);
    if (m_virtualBass->GetLevel() != level)
        m_virtualBass->SetLevel(level);
    if (m_virtualBass->GetFrequency() != frequency)
        m_virtualBass->SetFrequency(frequency);

    // The output buffers are free until the rate conversion: they hold the dry copy.
    RunCounted(
        Words::kVirtualBassCounter, kVirtualBassHandOver, m_working, m_output, channels, kBlock,
        [&] { KeepDry(m_output, m_working, channels, kBlock); },
        [&] {
            m_virtualBass->Process(m_working, static_cast<LONG>(channels), m_working,
                                   static_cast<LONG>(channels), static_cast<LONG>(kBlock));
        });
    m_virtualBassWasOn = 1;
    HoldNextSample(m_virtualBassHold, m_working, channels, kBlock);
}

void CRenderMixer::RunVolumeStage(ULONG frames) {
    if (m_parameters->GetWord(Words::kAdaptiveVolumeOn) != 0) {
        RunAdaptiveVolume(frames);
    } else if (m_adaptiveVolumeWasOn != 0) {
        FadeFromHold(m_adaptiveVolumeHold, m_output, m_outputChannels, frames);
        m_adaptiveVolumeWasOn = 0;
    } else if (m_smartVolume != nullptr) {
        m_smartVolume->Process(m_output, static_cast<LONG>(frames));
    }
}

void CRenderMixer::RunAdaptiveVolume(ULONG frames) {
    const ULONG channels = m_outputChannels;
    if (m_adaptiveVolume == nullptr) {
        CreateAdaptiveVolume(m_outputRate, static_cast<LONG>(channels), &m_adaptiveVolume);
        if (m_adaptiveVolume == nullptr)
            return;
    }
    const ULONG curve = m_parameters->GetWord(Words::kAdaptiveVolumeCurve);
    const LONG level = m_parameters->GetLong(Words::kAdaptiveVolumeLevel);
    if (m_adaptiveVolume->GetCurve() != curve)
        m_adaptiveVolume->SetCurve(curve);
    if (static_cast<LONG>(m_adaptiveVolume->GetLevel()) != level)
        m_adaptiveVolume->SetLevel(static_cast<float>(level));

    RunCounted(
        Words::kAdaptiveVolumeCounter, kAdaptiveVolumeHandOver, m_output, m_dry, channels, frames,
        [&] {
            // The dry signal of the hand-over is what the listener heard before: smart-volumed.
            KeepDry(m_dry, m_output, channels, frames);
            if (m_smartVolume != nullptr)
                m_smartVolume->Process(m_dry, static_cast<LONG>(frames));
        },
        [&] {
            m_adaptiveVolume->Process(m_output, static_cast<LONG>(channels), m_output,
                                      static_cast<LONG>(channels), static_cast<LONG>(frames));
        });
    m_adaptiveVolumeWasOn = 1;
    HoldNextSample(m_adaptiveVolumeHold, m_output, channels, frames);
}
