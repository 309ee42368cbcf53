// The stream manager of the engine: rates, open and close, speaker configuration with its
// fallbacks, building and tearing down the render graph, and the render tick.
#include <algorithm>

#include "driver/effects/enhance/magic_sound.h"
#include "driver/effects/enhance/mic_voice_effect.h"
#include "driver/effects/spatial/upmix_node.h"
#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/context/reverb_node.h"
#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/context/voice_room.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/graph/source_splitter.h"
#include "driver/engine/graph/stereo_input_node.h"

#include "driver/engine/context/ds3d_listener.h"

namespace {

// Read by ServiceStreams, which can run while another thread builds or tears down the graph. The
// sequentially consistent load pairs with the store in PublishGraphBuilt: a tick that sees 1 also
// sees the bus and mixer pointers written before it.
bool IsGraphBuiltNow(const ULONG& flag) {
    return __atomic_load_n(&flag, __ATOMIC_SEQ_CST) != 0;
}
void PublishGraphBuilt(ULONG& flag, ULONG value) {
    __atomic_store_n(&flag, value, __ATOMIC_SEQ_CST);
}

}  // namespace

// Checks both rates before storing either, so a refused call leaves the old pair in place. An
// internalRate of 0 asks for the rate that DeriveInternalRate picks for the output rate.
HRESULT CWdmDriverContext::SetOutputRate(ULONG outputRate, ULONG internalRate) {
    if (!IsValidOutputRate(outputRate))
        return E_INVALIDARG;
    if (internalRate != 0 && internalRate != 44100 && internalRate != 48000 &&
        internalRate != 96000 && internalRate != 192000) {
        return E_INVALIDARG;
    }
    m_outputRate = outputRate;
    m_internalRate = internalRate != 0 ? internalRate : DeriveInternalRate(outputRate);
    return 0;
}

// Holds nest, and the outermost one does the work. ApplySpeakerConfig takes the count to 1,
// RebuildWithRequestedConfig to 2 and BuildGraph to 3; just the step from 0 to 1 enters m_busy and
// waits. Entering before waiting matters: a tick that starts later finds m_busy taken and leaves,
// and one already running is waited for. Each call needs its ReleaseTick on every way out.
void CWdmDriverContext::HoldOffTick() {
    if (m_holdingTick++ == 0) {
        m_busy.Enter();
        m_events.Wait(EngineEventSet::kNoTickRunning);
    }
}

// Ticks may run again once the outermost hold is given back. A call at count 0 does nothing, so
// the counter cannot wrap below zero.
void CWdmDriverContext::ReleaseTick() {
    if (m_holdingTick > 0 && --m_holdingTick == 0)
        m_busy.Leave();
}

// Opens the stream manager with the speaker code in the low byte of speakerConfig; the upper bits
// are kept along with it in m_requestedCode and m_effectiveCode. The explicit internal rates taken
// here are 96000 and 192000, fewer than SetOutputRate accepts; 0 lets the rate be derived.
HRESULT CWdmDriverContext::StartStreamManager(ULONG outputRate, ULONG speakerConfig,
                                              ULONG internalRate) {
    const ULONG code = speakerConfig & 0xFF;
    if (!IsValidSpeakerCode(code) || !IsValidOutputRate(outputRate))
        return E_INVALIDARG;
    if (internalRate != 0 && internalRate != 96000 && internalRate != 192000)
        return E_INVALIDARG;
    // Opening an open stream manager would orphan its graph: close it first.
    if (m_open != 0)
        StopStreamManager();

    // The result can be ignored: the checks above have already refused whatever SetOutputRate
    // would refuse.
    SetOutputRate(outputRate, internalRate);
    m_3dBusRate = 44100;
    m_reverbBusRate = 44100;
    m_open = 1;
    m_hostNotify = 1;
    m_identityToken = 0;
    m_requestedCode = m_effectiveCode = speakerConfig;
    m_parameters->PutWord(DspParameterBlock::kSpeakerCode, code);
    m_voiceManagementMode = 1;
    // Null is how the rest of the class recognises a part that is not built: TearDownGraph skips
    // it, ChooseBus passes over it and RenderBlock does not run it. These must be null before the
    // first failure path below can reach StopStreamManager.
    m_mainBus = m_3dBus = m_stereoBus = m_busA = m_busB = m_highRateBus = m_reverbBus = nullptr;
    m_renderMixer = nullptr;
    m_stereoUpmix = m_multichannelUpmix = nullptr;
    m_reverbNode = nullptr;
    m_globalReverbLocked = 0;
    std::fill(std::begin(m_voiceCounts), std::end(m_voiceCounts), 0u);
    std::fill(std::begin(m_streamOptions), std::end(m_streamOptions), 0u);
    m_voiceOption = 1;

    // Gate and hold counter start again together so that they agree, then one hold keeps ticks out
    // until the graph has been built.
    m_busy.Reset();
    m_holdingTick = 0;
    HoldOffTick();

    // Index 0 is the total, 1 the 2D voices and 2 the 3D voices, the same numbering as
    // m_voiceCounts. The 3D limit cannot exceed the total: a configuration of 32 voices and 64 3D
    // voices gives 32, 32 and 32.
    m_voiceLimits[0] = m_voiceLimits[1] = m_config[0];
    m_voiceLimits[2] = std::min(m_config[0], m_config[1]);
    // One slot more than the limit, because the loops over these tables run from 0 up to and
    // including the limit. A limit of 32 means 33 slots, indexes 0 to 32; changing one side
    // without the other reads past the end.
    m_voiceTable2D = static_cast<PVOID*>(DspAlloc(sizeof(PVOID) * (m_voiceLimits[1] + 1)));
    m_voiceTable3D = static_cast<PVOID*>(DspAlloc(sizeof(PVOID) * (m_voiceLimits[2] + 1)));
    if (m_voiceTable2D == nullptr || m_voiceTable3D == nullptr) {
        ReleaseTick();
        StopStreamManager();
        return E_OUTOFMEMORY;
    }
    std::fill(m_voiceTable2D, m_voiceTable2D + m_voiceLimits[1] + 1, nullptr);
    std::fill(m_voiceTable3D, m_voiceTable3D + m_voiceLimits[2] + 1, nullptr);

    // A failed BuildGraph has already taken its own parts down; StopStreamManager is still needed
    // to free the voice tables and clear m_open.
    const HRESULT result = BuildGraph();
    ReleaseTick();
    if (FAILED(result)) {
        StopStreamManager();
        return result;
    }
    m_storedPropertyWord = kStoredWordWhenStarted;
    // Has to follow BuildGraph, since ApplyGlobalReverb refuses to work without a main bus. When
    // no reverb control exists yet it goes through SetReverbMode, which tears down the graph just
    // built and builds it again with the reverb chain.
    if (m_globalReverb2D != 0) {
        const HRESULT reverb = ApplyGlobalReverb();
        if (FAILED(reverb))
            return reverb;
    }
    m_environmentPending = 0;
    return 0;
}

// The graph goes first: its teardown makes the sources give back their voices, which are booked in
// the tables freed next, and detaches the reverb engine from the control deleted after that. The
// sources themselves stay in the list, so the next open offers them voices again through
// ReassignAllVoices.
void CWdmDriverContext::StopStreamManager() {
    TearDownGraph();
    DspFree(m_voiceTable2D);
    DspFree(m_voiceTable3D);
    m_voiceTable2D = m_voiceTable3D = nullptr;
    if (m_environmentReverb != nullptr) {
        for (CSoundBuffer* source = m_sourceHead; source != nullptr; source = source->m_nextSource)
            source->DropReverbParameters();
        delete m_environmentReverb;
        m_environmentReverb = nullptr;
    }
    m_open = 0;
}

// While open, this tries up to three configurations: the requested one, quad in place of a failed
// 5.1, and at last the previous one. A result of 0 therefore means that a graph is running, not
// that the requested layout is; m_effectiveCode holds the one that was built. The outer hold spans
// the attempts, so no tick runs between them.
HRESULT CWdmDriverContext::ApplySpeakerConfig(ULONG speakerConfig) {
    if (m_open == 0) {
        // No graph while closed: the code waits for the next open.
        if (!IsValidSpeakerCode(speakerConfig & 0xFF))
            return E_INVALIDARG;
        m_requestedCode = m_effectiveCode = speakerConfig;
        m_parameters->PutWord(DspParameterBlock::kSpeakerCode, speakerConfig & 0xFF);
        return 0;
    }
    HoldOffTick();
    // Kept from before the first attempt, because RebuildWithRequestedConfig reads its input from
    // m_requestedCode and each attempt overwrites that member.
    const ULONG previous = m_requestedCode;
    m_requestedCode = speakerConfig;
    HRESULT result = E_INVALIDARG;
    if (IsValidSpeakerCode(speakerConfig & 0xFF))
        result = RebuildWithRequestedConfig();
    if (FAILED(result)) {
        if ((speakerConfig & 0xFF) == SpeakerCode::k51) {
            // 5.1 that cannot be built is tried as quad with the same geometry.
            m_requestedCode = (speakerConfig & ~0xFFu) | SpeakerCode::kQuad;
            result = RebuildWithRequestedConfig();
        }
        if (FAILED(result)) {
            m_requestedCode = previous;
            result = RebuildWithRequestedConfig();
        } else {
            result = 0;
        }
    }
    ReleaseTick();
    return result;
}

// An invalid code is refused before anything is touched. After that the old graph is gone whatever
// happens: if the host answers nonzero or the build fails, the engine has no graph, and the caller
// must try another configuration, as ApplySpeakerConfig does.
HRESULT CWdmDriverContext::RebuildWithRequestedConfig() {
    const ULONG code = m_requestedCode & 0xFF;
    if (!IsValidSpeakerCode(code))
        return E_INVALIDARG;
    HoldOffTick();
    TearDownGraph();
    m_effectiveCode = m_requestedCode;
    m_parameters->PutWord(DspParameterBlock::kSpeakerCode, code);
    HRESULT result = 0;
    // Here the host can refuse the layout, and nothing is built if it does. BuildGraphMembers
    // calls it again with the same code once the buses exist, and there the answer is not used.
    if (m_hostNotify != 0 && m_host != nullptr &&
        m_host->OnSpeakerConfigChanged(m_effectiveCode) != 0) {
        result = E_FAIL;
    } else {
        result = BuildGraph();
    }
    ReleaseTick();
    return result;
}

// The slot is written only after Init succeeds, so the teardown code does not meet a half-made bus
// in a member. The failing NTSTATUS is returned as it is: it is negative, as a failing HRESULT is,
// so FAILED recognises it.
HRESULT CWdmDriverContext::CreateBus(CMixBus*& bus, ULONG rate, ULONG channels, ULONG reverbFlag,
                                     ULONG kind) {
    auto* created = new CMixBus;
    if (created == nullptr)
        return E_OUTOFMEMORY;
    const NTSTATUS status = created->Init(this, rate, channels, reverbFlag, kind);
    if (!NT_SUCCESS(status)) {
        // Init takes the first reference only on success: destroy the half-made bus directly.
        created->NonDelegatingAddRef();
        created->NonDelegatingRelease();
        return status;
    }
    bus = created;
    return 0;
}

// The slot is cleared before the reference is dropped, so code that runs during the bus's
// destruction finds no bus there instead of a dying one.
void CWdmDriverContext::ReleaseBus(CMixBus*& bus) {
    if (bus == nullptr)
        return;
    CMixBus* released = bus;
    bus = nullptr;
    released->NonDelegatingRelease();
}

HRESULT CWdmDriverContext::BuildGraph() {
    HoldOffTick();
    const HRESULT result = BuildGraphMembers();
    if (FAILED(result)) {
        // A half-built graph is taken apart again: ticks never see a partial graph, and the
        // caller's fallback can build another one.
        TearDownGraph();
    } else {
        // Set only after the last member is in place, and still under the hold. ServiceStreams
        // renders nothing while the flag is 0.
        PublishGraphBuilt(m_graphBuilt, 1);
    }
    ReleaseTick();
    return result;
}

// Builds from the output end backwards: main bus and render mixer first, then the buses that feed
// them, then voices and direct inputs. A failure simply returns and leaves what exists in the
// members, where BuildGraph's call to TearDownGraph finds it. Anything not yet stored in a member
// must be released here before returning.
HRESULT CWdmDriverContext::BuildGraphMembers() {
    const ULONG code = m_effectiveCode & 0xFF;
    const ULONG outputs = OutputChannelsOf(code);

    HRESULT result = CreateBus(m_mainBus, m_internalRate, m_channelCount, 0, CMixBus::kMain);
    if (FAILED(result))
        return result;
    m_mainBus->ApplySpeakerConfig();

    auto* mixer = new CRenderMixer;
    if (mixer == nullptr)
        return E_OUTOFMEMORY;
    result = mixer->Init(this, m_mainBus, code, m_internalRate, m_outputRate, m_channelCount);
    // The mixer is not yet in m_renderMixer, so the teardown could not find it; it has to be
    // destroyed on the spot.
    if (FAILED(result)) {
        mixer->DestroyUnconnected();
        return result;
    }
    m_renderMixer = mixer;

    WAVEFORMATEX format = {};
    // Sample format 0 gives 16 bits, 1 gives 24 and the rest 32. With 6 outputs, 24 bits and 48000
    // Hz the block is 6 * 24 / 8 = 18 bytes and the stream 864000 bytes per second.
    const ULONG sampleFormat = m_parameters->GetWord(DspParameterBlock::kOutputSampleFormat);
    const WORD bits = sampleFormat == 0 ? 16 : sampleFormat == 1 ? 24 : 32;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(outputs);
    format.nSamplesPerSec = m_outputRate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(outputs * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * m_outputRate;
    format.cbSize = 0;
    IDspNodeControl* outputNode = nullptr;
    result = RequestHost(1, &outputNode, static_cast<IDspNode*>(mixer), &format, 0);
    if (FAILED(result))
        return result;

    // The reverb chain is built only when a reverb control exists, and before the voices are
    // reassigned below, because AttachToReverbBus fails as long as there is no reverb bus.
    if (m_environmentReverb != nullptr) {
        result = BuildReverbChain();
        if (FAILED(result))
            return result;
    }

    // The 3D bus runs at its own rate, set to 44100 at open, whatever the internal rate is. It is
    // connected to the main bus with that rate, and RenderBlock gives it a frame count to match.
    result = CreateBus(m_3dBus, m_3dBusRate, m_channelCount, 0, CMixBus::k3D);
    if (FAILED(result))
        return result;
    result = m_mainBus->ConnectToGroup(m_3dBus, m_3dBusRate, CConnectionModule::kNode,
                                       CConnectionModule::kWide);
    if (FAILED(result))
        return result;
    m_3dBus->ApplySpeakerConfig();

    result = CreateBus(m_stereoBus, m_internalRate, 2, 0, CMixBus::kStereo);
    if (FAILED(result))
        return result;
    result = CreateUpmixNode(m_stereoUpmix, m_stereoBus, CUpmixNode::kStereoSource);
    if (FAILED(result))
        return result;
    m_stereoBus->ApplySpeakerConfig();

    // Buses A and B exist only with 7 or more channels. ChooseBus makes the same split when it
    // sends split sources to the main bus below 7 channels and to bus A otherwise; the two tests
    // must change together.
    if (m_channelCount > 6) {
        result = CreateBus(m_busA, m_internalRate, m_channelCount, 0, CMixBus::kMultichannelA);
        if (FAILED(result))
            return result;
        result = CreateUpmixNode(m_multichannelUpmix, m_busA, CUpmixNode::kMultichannelSource);
        if (FAILED(result))
            return result;
        m_busA->ApplySpeakerConfig();
        result = CreateBus(m_busB, m_internalRate, m_channelCount, 0, CMixBus::kMultichannelB);
        if (FAILED(result))
            return result;
        result = m_mainBus->ConnectToGroup(m_busB, m_internalRate, CConnectionModule::kNode,
                                           CConnectionModule::kWide);
        if (FAILED(result))
            return result;
        m_busB->ApplySpeakerConfig();
    }

    // This bus runs at the output rate and joins the render mixer directly, not the main bus, so
    // its sound bypasses the internal rate. It needs both a 96 or 192 kHz output and the parameter
    // word; ChooseBus finds a null bus otherwise.
    if ((m_outputRate == 96000 || m_outputRate == 192000) &&
        m_parameters->GetWord(DspParameterBlock::kHighRatePath) != 0) {
        result = CreateBus(m_highRateBus, m_outputRate, m_channelCount, 0, CMixBus::kHighRate);
        if (FAILED(result))
            return result;
        result = m_renderMixer->ConnectHighRateBus(m_highRateBus);
        if (FAILED(result))
            return result;
        m_highRateBus->ApplySpeakerConfig();
    }

    if (m_hostNotify != 0 && m_host != nullptr)
        m_host->OnSpeakerConfigChanged(m_effectiveCode);

    result = m_mainBus->Start();
    if (FAILED(result))
        return result;
    for (CMixBus* bus : {m_reverbBus, m_3dBus, m_stereoBus, m_busA, m_busB, m_highRateBus}) {
        if (bus != nullptr)
            bus->Start();
    }

    // Voices come after the buses, since ChooseBus can only pick buses that exist. The direct
    // inputs stay registered while a graph is torn down, so each new mixer must be given them
    // again here.
    ReassignAllVoices();
    if (m_stereoInput != nullptr)
        m_renderMixer->AttachStereoInput(m_stereoInput->Node());
    if (m_outputRateInput != nullptr)
        m_renderMixer->AttachOutputRateInput(m_outputRateInput->Node());

    // Milliseconds to frames at the output rate: 40 ms at 48000 Hz give 1920 frames. The product
    // is formed in 64 bits because at 192000 Hz it would pass 32 bits from 22370 ms on.
    const ULONG depth = static_cast<ULONG>(
        static_cast<ULONGLONG>(m_parameters->GetWord(DspParameterBlock::kMainBusLength)) *
        m_outputRate / 1000);
    m_mainBus->SetPosition(depth);
    if (m_environmentReverb != nullptr)
        m_environmentReverb->Update();
    return 0;
}

// Puts an upmix node between a source bus and the main bus. The reference taken here keeps the
// node alive through both steps; when Init fails, dropping it ends the node and the caller's slot
// stays untouched. If only the connection fails, the slot is already set and TearDownGraph clears
// it.
HRESULT CWdmDriverContext::CreateUpmixNode(CUpmixNode*& node, CMixBus* source, ULONG sourceKind) {
    auto* created = new CUpmixNode;
    if (created == nullptr)
        return E_OUTOFMEMORY;
    created->NonDelegatingAddRef();
    HRESULT result = created->Init(this, static_cast<IDspNode*>(source), m_effectiveCode & 0xFF,
                                   m_internalRate, m_channelCount, sourceKind);
    if (SUCCEEDED(result)) {
        // From here the source bus holds the node; the teardown releases the bus and with it the
        // node.
        node = created;
        result = m_mainBus->ConnectToGroup(created, m_internalRate, CConnectionModule::kNode,
                                           CConnectionModule::kWide);
    }
    created->NonDelegatingRelease();
    return result;
}

// Creates the reverb bus, the engine and the node that joins them, then gives the control its
// engine and an environment. The engine goes into its member at once, so that after a failure
// TearDownReverbChain can delete it; the node is released here in each case.
HRESULT CWdmDriverContext::BuildReverbChain() {
    HRESULT result = CreateBus(m_reverbBus, m_reverbBusRate, 2, 1, CMixBus::kReverb);
    if (FAILED(result))
        return result;
    auto* node = new CReverbNode;
    if (node == nullptr)
        return E_OUTOFMEMORY;
    node->NonDelegatingAddRef();
    m_reverbEngine = new CReverbEngine;
    if (m_reverbEngine == nullptr) {
        node->NonDelegatingRelease();
        return E_OUTOFMEMORY;
    }
    result = node->Init(this, m_reverbEngine, m_reverbBus, m_reverbBusRate, 0);
    // On success the reverb bus holds the node as its consumer.
    if (SUCCEEDED(result))
        m_reverbNode = node;
    node->NonDelegatingRelease();
    if (FAILED(result))
        return result;
    m_environmentReverb->AttachEngine(m_reverbEngine);
    // A global or locked reverb takes the global environment now. Otherwise the environment saved
    // by the control is handed over as pending, so a rebuilt graph returns to what was set before.
    if (m_environmentReverb->GetMode() == CReverbControl::kModeGlobal ||
        m_globalReverbLocked != 0) {
        m_environmentReverb->SetEnvironment(m_globalEnvironment, m_globalReverbLocked);
    } else {
        m_environmentReverb->SetPendingEnvironment(m_savedEnvironment);
        m_defaultEnvironment = 0;
    }
    return 0;
}

// The order matters: the node was initialised with the engine, so bus and node go first, then the
// control lets go of the engine, and only then is the engine deleted. The control itself survives
// and is attached to a new engine by the next BuildReverbChain.
void CWdmDriverContext::TearDownReverbChain() {
    if (m_reverbBus != nullptr) {
        m_reverbBus->Stop();
        ReleaseBus(m_reverbBus);  // and with it the reverb node
    }
    m_reverbNode = nullptr;
    if (m_reverbEngine != nullptr) {
        if (m_environmentReverb != nullptr)
            m_environmentReverb->DetachEngine();
        delete m_reverbEngine;
        m_reverbEngine = nullptr;
    }
}

// With a control in place the reverb chain already exists, so only the voices are given back and
// taken again around the mode change. Without one, the graph has to be rebuilt, because the reverb
// bus is made only while the graph is built.
HRESULT CWdmDriverContext::SetReverbMode(ULONG mode) {
    if (m_mainBus == nullptr)
        return E_NOTIMPL;
    if (mode != CReverbControl::kModeEax1 && mode != CReverbControl::kModeI3dl2 &&
        mode != CReverbControl::kModeGlobal && mode != CReverbControl::kModeEax2) {
        return E_NOTIMPL;
    }
    HoldOffTick();
    const bool keepGraph = m_environmentReverb != nullptr;
    if (keepGraph) {
        ReleaseAllVoices();
    } else {
        TearDownGraph();
        m_environmentReverb = new CEnvironmentReverb(this, &m_savedEnvironment);
        if (m_environmentReverb == nullptr) {
            // The graph comes back as it was, without a reverb bus.
            BuildGraph();
            ReleaseTick();
            return E_OUTOFMEMORY;
        }
    }
    // Must come before BuildGraph and ReassignAllVoices: BuildReverbChain chooses the environment
    // by the control's mode, and the voices are to be acquired under the new mode.
    m_environmentReverb->SetMode(mode);
    HRESULT result = 0;
    if (keepGraph) {
        ReassignAllVoices();
    } else {
        result = BuildGraph();
        if (FAILED(result)) {
            // A reverb chain that cannot be built must not cost the engine its graph.
            delete m_environmentReverb;
            m_environmentReverb = nullptr;
            BuildGraph();
        }
    }
    // Every source, playing or not, takes the new mode's reverb parameters now (the playing
    // ones took them with their voices), unless the global reverb is locked in. A source that
    // cannot fails the switch; the graph and the voices are back all the same.
    if (SUCCEEDED(result) && m_globalReverbLocked == 0) {
        for (CSoundBuffer* source = m_sourceHead; source != nullptr && SUCCEEDED(result);
             source = source->m_nextSource) {
            result = source->SwitchReverbParameters(mode);
        }
    }
    ReleaseTick();
    return result;
}

HRESULT CWdmDriverContext::SwitchToReverbMode1() {
    return SwitchToEaxMode(CReverbControl::kModeEax1);
}

HRESULT CWdmDriverContext::SwitchToReverbMode8() {
    return SwitchToEaxMode(CReverbControl::kModeEax2);
}

// Does nothing, successfully, when the global reverb is locked or the mode is already active, so
// repeated calls do not reset the listener to its defaults. After a successful SetReverbMode the
// control exists, which is why it is used below without a check.
HRESULT CWdmDriverContext::SwitchToEaxMode(ULONG mode) {
    if (m_mainBus == nullptr)
        return E_NOTIMPL;
    if (m_globalReverbLocked != 0 || GetReverbMode() == mode)
        return 0;
    const HRESULT result = SetReverbMode(mode);
    if (FAILED(result))
        return result;
    // The listener starts from the defaults of the EAX version the application speaks.
    if (mode == CReverbControl::kModeEax1)
        m_environmentReverb->SetEax1Defaults();
    else
        m_environmentReverb->SetEax2Defaults();
    return 0;
}

// Creates the control in global mode only when there is none. An existing control keeps its mode
// and just receives the global environment.
HRESULT CWdmDriverContext::ApplyGlobalReverb() {
    if (m_mainBus == nullptr)
        return E_NOTIMPL;
    if (m_environmentReverb == nullptr) {
        const HRESULT result = SetReverbMode(CReverbControl::kModeGlobal);
        if (FAILED(result))
            return result;
        m_environmentReverb->ResetMode4();
    }
    m_environmentReverb->SetEnvironment(m_globalEnvironment, m_globalReverbLocked);
    return 0;
}

// Modes are compared as numbers: a caller that needs a certain mode gets null both when there is
// no reverb and when the current mode is a lower one.
CEnvironmentReverb* CWdmDriverContext::GetEnvironmentReverb(ULONG minimumMode) const {
    if (m_environmentReverb == nullptr || m_environmentReverb->GetMode() < minimumMode)
        return nullptr;
    return m_environmentReverb;
}

ULONG CWdmDriverContext::GetReverbMode() const {
    return m_environmentReverb != nullptr ? m_environmentReverb->GetMode() : 0;
}

// Only stores the values. They reach the reverb when ApplyGlobalReverb runs, when a global or
// locked reverb chain is built, or when the last listener is removed.
void CWdmDriverContext::SetGlobalEnvironment(const ReverbEnvironment& environment, ULONG locked) {
    m_globalEnvironment = environment;
    m_globalReverbLocked = locked;
}

// Works on a full graph, a partial one or none, since missing parts are skipped; BuildGraph relies
// on this after a failure. Feeding buses go before the main bus they are connected to. The flag is
// cleared only near the end, which is enough because the hold keeps ticks out meanwhile.
void CWdmDriverContext::TearDownGraph() {
    HoldOffTick();
    // Voices belong to the buses about to go: every source gives its voice back first.
    ReleaseAllVoices();
    TearDownReverbChain();
    for (CMixBus** bus : {&m_3dBus, &m_stereoBus, &m_busA, &m_busB, &m_highRateBus}) {
        if (*bus == nullptr)
            continue;
        (*bus)->Stop();
        ReleaseBus(*bus);  // the stereo bus and bus A release their upmix nodes
    }
    m_stereoUpmix = m_multichannelUpmix = nullptr;
    if (m_mainBus != nullptr) {
        m_mainBus->Stop();
        m_renderMixer = nullptr;  // the main bus holds it as its consumer
        ReleaseBus(m_mainBus);
    } else if (m_renderMixer != nullptr) {
        m_renderMixer->DestroyUnconnected();
        m_renderMixer = nullptr;
    }
    PublishGraphBuilt(m_graphBuilt, 0);
    ReleaseTick();
}

// The tick never waits: if the graph is being changed or is not built, it renders nothing and
// reports success. Otherwise it renders blocks while the main bus has room, up to
// kMaxBlocksPerTick.
HRESULT CWdmDriverContext::ServiceStreams() {
    if (m_open == 0)
        return 0;
    // Must come before the look at m_busy. HoldOffTick enters m_busy first and then waits for this
    // event, so either the tick sees the gate taken or the holder sees the tick running. In the
    // opposite order both could go on at once. Each return after this point has to set the event
    // again, or the next holder waits forever.
    m_events.Clear(EngineEventSet::kNoTickRunning);
    if (m_busy.IsIdle() == 0 || !IsGraphBuiltNow(m_graphBuilt)) {
        m_events.Set(EngineEventSet::kNoTickRunning);
        return 0;
    }
    const ULONG room = RoomFramesFor(m_outputRate);
    // Bounded: an output that stops reporting progress cannot keep the timer routine spinning.
    for (ULONG blocks = 0; blocks < kMaxBlocksPerTick && m_mainBus->HasRoom(room) != 0; ++blocks)
        RenderBlock();
    m_events.Set(EngineEventSet::kNoTickRunning);
    return 0;
}

// Renders one block through the graph in a fixed order: the feeding buses, the main bus's own
// voices, the reverb bus, and last the nodes connected to the main bus. Buses connected to the
// main bus as nodes must have run by then, or the last pass would not find this block's sound.
void CWdmDriverContext::RenderBlock() {
    constexpr ULONG kBlock = CMixBus::kBlockFrames;
    // A block that is 256 frames at 96 kHz is 128 at 48 kHz and 117.6 at 44.1 kHz, so the 44.1 kHz
    // count cannot be one fixed whole number. It is fetched once and shared, so the 3D and the
    // reverb bus, both opened at 44100, advance together.
    const ULONG a = m_mainBus->Frames44(kBlock);
    const ULONG b = m_mainBus->Frames48(kBlock);
    if (m_3dBus != nullptr)
        m_3dBus->Run(CMixBus::kPass3D, a);
    // Only an internal rate of 44100 uses the 44.1 kHz count; 48000, 96000 and 192000 count their
    // frames at 48 kHz.
    const ULONG secondary = m_internalRate == 44100 ? a : b;
    for (CMixBus* bus : {m_stereoBus, m_busA, m_busB}) {
        if (bus != nullptr)
            bus->Run(CMixBus::kPassFeeding, secondary);
    }
    // Bus frames count at 48 kHz: the high-rate bus's own group renders 256 frames at 96 kHz and
    // 512 at 192 kHz, the whole converted block.
    if (m_highRateBus != nullptr)
        m_highRateBus->Run(CMixBus::kPassFeeding, kBlock);
    m_mainBus->Run(CMixBus::kPassMainVoices, kBlock);
    // In global mode the control is updated before each reverb block; in other modes this loop
    // leaves it alone.
    if (m_reverbBus != nullptr) {
        if (m_environmentReverb != nullptr &&
            m_environmentReverb->GetMode() == CReverbControl::kModeGlobal)
            m_environmentReverb->Update();
        m_reverbBus->Run(CMixBus::kPassFeeding, a);
    }
    m_mainBus->Run(CMixBus::kPassMainNodes, kBlock);
}

// ---------------------------------------------------------------------------------------------
// 3D listeners.

ULONG CWdmDriverContext::CreateListener(ULONG id) {
    auto* listener = new CDs3dListener(m_parameters, id);
    if (listener == nullptr)
        return 0;
    // Computed before it is linked, so the list does not hold a listener without its derived
    // values. New ones go to the head, so of two with the same id FindListener returns the later.
    listener->Recompute(1);
    listener->m_next = m_listenerHead;
    if (m_listenerHead != nullptr)
        m_listenerHead->m_previous = listener;
    m_listenerHead = listener;
    ++m_listenerCount;
    m_currentListenerId = id;
    return 1;
}

CDs3dListener* CWdmDriverContext::FindListener(ULONG id) {
    for (CDs3dListener* listener = m_listenerHead; listener != nullptr;
         listener = listener->m_next) {
        if (listener->GetId() == id)
            return listener;
    }
    return nullptr;
}

// Returns 0 for an unknown id and 1 otherwise. Removing the last listener also moves an existing
// reverb back to global mode and gives the sources new voices.
ULONG CWdmDriverContext::RemoveListener(ULONG id) {
    CDs3dListener* listener = FindListener(id);
    if (listener == nullptr)
        return 0;
    if (listener->m_previous != nullptr)
        listener->m_previous->m_next = listener->m_next;
    else
        m_listenerHead = listener->m_next;
    if (listener->m_next != nullptr)
        listener->m_next->m_previous = listener->m_previous;
    delete listener;
    --m_listenerCount;
    if (m_listenerCount != 0)
        return 1;
    // The last listener went: the 2D sources hear the global reverb again, from the next tick.
    if (m_environmentReverb != nullptr) {
        if (m_mainBus != nullptr)
            m_environmentReverb->SetEnvironment(m_globalEnvironment, m_globalReverbLocked);
        m_environmentReverb->SetMode(CReverbControl::kModeGlobal);
    }
    // The voices are exchanged after the mode change, so that they are acquired under the global
    // mode, and under one hold, so that no tick falls between release and reassignment.
    HoldOffTick();
    ReleaseAllVoices();
    ReassignAllVoices();
    ReleaseTick();
    m_environmentPending = 1;
    m_currentListenerId = 0;
    return 1;
}

// Frees the list only. Unlike RemoveListener it does not touch the reverb, the voices or
// m_currentListenerId.
void CWdmDriverContext::FreeListeners() {
    while (m_listenerHead != nullptr) {
        CDs3dListener* next = m_listenerHead->m_next;
        delete m_listenerHead;
        m_listenerHead = next;
    }
    m_listenerCount = 0;
}

// Only 3D sources bound to this listener are updated.
void CWdmDriverContext::UpdateListenerSources(ULONG id) {
    for (CSoundBuffer* source = m_sourceHead; source != nullptr; source = source->m_nextSource) {
        if (source->Is3D() != 0 && source->IsBoundTo(id))
            source->Update3D(id);
    }
}

// A deferred listener returns with its change mask intact, so the changes are still on record when
// it is processed later. Otherwise the listener is recomputed before its sources read it, and the
// mask is cleared last.
void CWdmDriverContext::OnListenerChanged(CDs3dListener* listener) {
    if (listener == nullptr || listener->IsDeferred() != 0)
        return;
    listener->Recompute(0);
    UpdateListenerSources(listener->GetId());
    listener->ClearChangeMask();
}

// Needs a built graph: with no main bus the answer is E_NOTIMPL. The node joins as kNode, while
// AttachToReverbBus connects its node as kVoice.
HRESULT CWdmDriverContext::AttachToMainBus(IDspNode* node, ULONG rate) {
    if (m_mainBus == nullptr)
        return E_NOTIMPL;
    return m_mainBus->ConnectToGroup(node, rate, CConnectionModule::kNode,
                                     CConnectionModule::kWide);
}

HRESULT CWdmDriverContext::AttachToReverbBus(IDspNode* node, ULONG rate) {
    if (m_reverbBus == nullptr)
        return E_NOTIMPL;
    return m_reverbBus->ConnectToGroup(node, rate, CConnectionModule::kVoice,
                                       CConnectionModule::kWide);
}

// ---------------------------------------------------------------------------------------------
// Sound sources.

bool CWdmDriverContext::IsSourceFormatAccepted(const WAVEFORMATEX& format, ULONG is3D,
                                               ULONG kind) const {
    const WORD bits = format.wBitsPerSample;
    // The kinds differ in what they take. Multichannel wants 6 or 8 channels of 16, 24 or 32 bits;
    // stereo wants at most 2 channels. An ordinary source is held to tighter limits in 3D: 24-bit
    // mono passes as 2D and is refused as 3D, as are more than 2 channels.
    switch (kind) {
        case CSoundBuffer::kMultichannel:
            return (bits == 16 || bits == 24 || bits == 32) &&
                   (format.nChannels == 6 || format.nChannels == 8);
        case CSoundBuffer::kStereo:
            return bits >= 8 && bits <= 32 && format.nChannels <= 2;
        default:
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                return false;
            return is3D == 0 || (format.nChannels <= 2 && bits <= 16);
    }
}

// Common path of the three buffer factories. The output pointer is cleared before the other
// checks, so a failing call leaves null in it. The reference taken ahead of Init becomes the
// caller's on success, and dropping it destroys the buffer on failure.
HRESULT CWdmDriverContext::CreateSource(IUnknown** out, IVoiceDataSource* source,
                                        const WAVEFORMATEX* format, ULONG is3D, ULONG defer,
                                        IUnknown* outer, ULONG kind) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (format == nullptr)
        return E_INVALIDARG;
    // Beyond the factory's own checks, only formats the conversion can read are taken: a
    // source the routines cannot convert would play noise or read past its buffers.
    if (!IsSourceFormatAccepted(*format, is3D, kind) ||
        !CSoundBuffer::IsConvertibleFormat(*format)) {
        return DSPERR_BADFORMAT;
    }
    if (source == nullptr)
        return E_INVALIDARG;
    auto* buffer = new CSoundBuffer(this, outer);
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    // Held across Init, so that a voice's or the data source's references cannot end it early.
    buffer->NonDelegatingAddRef();
    const HRESULT result = buffer->Init(nullptr, source, format, is3D, defer, 0, 0, kind);
    if (FAILED(result)) {
        buffer->NonDelegatingRelease();
        return result;
    }
    *out = buffer->GetNonDelegatingUnknown();
    // With an outer object, COM aggregation requires the creator to receive the inner object's own
    // IUnknown, not one that forwards to the outer; hence the non-delegating one is handed out.
    return 0;
}

HRESULT CWdmDriverContext::CreateSoundBuffer(IUnknown** out, IVoiceDataSource* source,
                                             const WAVEFORMATEX* format, ULONG is3D, ULONG flags,
                                             IUnknown* outer) {
    // The flags word is passed on as CreateSource's defer argument.
    return CreateSource(out, source, format, is3D, flags, outer, CSoundBuffer::kOrdinary);
}

HRESULT CWdmDriverContext::CreateMultichannelBuffer(IUnknown** out, IVoiceDataSource* source,
                                                    const WAVEFORMATEX* format, IUnknown* outer) {
    return CreateSource(out, source, format, 0, 0, outer, CSoundBuffer::kMultichannel);
}

HRESULT CWdmDriverContext::CreateStereoBuffer(IUnknown** out, IVoiceDataSource* source,
                                              const WAVEFORMATEX* format, IUnknown* outer) {
    return CreateSource(out, source, format, 0, 0, outer, CSoundBuffer::kStereo);
}

// Adding twice has no effect, thanks to m_inSourceList. The source goes in at the head, so a walk
// already under way in ReleaseAllVoices or ReassignAllVoices does not reach it.
void CWdmDriverContext::AddSoundSource(CSoundBuffer* source) {
    if (source->m_inSourceList != 0)
        return;
    source->m_previousSource = nullptr;
    source->m_nextSource = m_sourceHead;
    if (m_sourceHead != nullptr)
        m_sourceHead->m_previousSource = source;
    m_sourceHead = source;
    source->m_inSourceList = 1;
    ++m_sourceCount;
}

void CWdmDriverContext::RemoveSoundSource(CSoundBuffer* source) {
    if (source->m_inSourceList == 0)
        return;
    // Keeps a running walk valid. With sources A, B and C, while A gives up its voice the cursor
    // stands on B; if B is removed in that moment, the cursor moves to C instead of pointing at a
    // source that has left the list.
    if (m_sourceCursor == source)
        m_sourceCursor = source->m_nextSource;
    if (source->m_previousSource != nullptr) {
        source->m_previousSource->m_nextSource = source->m_nextSource;
    } else {
        m_sourceHead = source->m_nextSource;
    }
    if (source->m_nextSource != nullptr)
        source->m_nextSource->m_previousSource = source->m_previousSource;
    source->m_nextSource = source->m_previousSource = nullptr;
    source->m_inSourceList = 0;
    --m_sourceCount;
}

// The cursor moves on before the call, so the source may leave the list during ReleaseVoice. Being
// a member, it serves one walk at a time: a second walk inside the first would leave it null and
// end the outer one early.
void CWdmDriverContext::ReleaseAllVoices() {
    for (m_sourceCursor = m_sourceHead; m_sourceCursor != nullptr;) {
        CSoundBuffer* source = m_sourceCursor;
        m_sourceCursor = source->m_nextSource;
        source->ReleaseVoice();
    }
}

// A source that gets no voice is no error here; it stays in the list and is tried again at the
// next reassignment.
void CWdmDriverContext::ReassignAllVoices() {
    for (m_sourceCursor = m_sourceHead; m_sourceCursor != nullptr;) {
        CSoundBuffer* source = m_sourceCursor;
        m_sourceCursor = source->m_nextSource;
        AssignVoice(source, 0);
    }
}

// Stopped sources that still hold a voice are the cheapest to take from, so AssignVoice asks here
// before it looks for a playing victim. The first one in slot order is taken.
CSoundBuffer* CWdmDriverContext::FindStoppedSource(PVOID* table, ULONG limit) const {
    for (ULONG i = 0; i <= limit; ++i) {
        auto* entry = static_cast<CSoundBuffer*>(table[i]);
        if (entry != nullptr && entry->GetState() == CSoundBuffer::kStopped)
            return entry;
    }
    return nullptr;
}

// Picks the playing 3D source that must give way to source, or null if none should. Neither mode
// chooses the source itself or a 2D one.
CSoundBuffer* CWdmDriverContext::FindVictim(CSoundBuffer* source, PVOID* table, ULONG limit) const {
    CSoundBuffer* chosen = nullptr;
    if (m_voiceManagementMode == 1) {
        // The least audible playing 3D source, if the new one is clearly (1/8) louder.
        ULONG least = 0;
        for (ULONG i = 0; i <= limit; ++i) {
            auto* entry = static_cast<CSoundBuffer*>(table[i]);
            if (entry == nullptr || entry == source || entry->Is3D() == 0 ||
                entry->GetState() != CSoundBuffer::kPlaying) {
                continue;
            }
            const ULONG audibility = entry->Audibility();
            // On equal audibility the later slot wins. The search ends at 0, as nothing can be
            // less audible.
            if (chosen == nullptr || audibility <= least) {
                chosen = entry;
                least = audibility;
                if (least == 0)
                    break;
            }
        }
        if (chosen == nullptr)
            return nullptr;
        // With a least audibility of 800 the new source needs 800 + 100 = 900: 899 is turned away,
        // 900 takes the voice. The margin keeps two nearly equal sources from taking the voice
        // from each other in turn. The sum is formed in 64 bits so that it cannot wrap.
        if (ULONGLONG{source->Audibility()} < ULONGLONG{least} + least / 8)
            return nullptr;
        return chosen;
    }
    // Mode 3: the playing 3D source of the greatest priority value at or above the new
    // source's; among equals the less audible, the later on equal audibility.
    for (ULONG i = 0; i <= limit; ++i) {
        auto* entry = static_cast<CSoundBuffer*>(table[i]);
        if (entry == nullptr || entry == source || entry->Is3D() == 0 ||
            entry->GetState() != CSoundBuffer::kPlaying ||
            entry->GetPriority() < source->GetPriority()) {
            continue;
        }
        // A greater priority value gives way sooner. For a new source of priority 5 and playing
        // ones of 4, 5, 7 and 7, the 4 is spared and the less audible of the two sevens is chosen.
        if (chosen == nullptr || entry->GetPriority() > chosen->GetPriority() ||
            (entry->GetPriority() == chosen->GetPriority() &&
             entry->Audibility() <= chosen->Audibility())) {
            chosen = entry;
        }
    }
    return chosen;
}

// Tries to acquire a voice, and after each failure frees one and tries again: first from a stopped
// source, then, for 3D only, from a playing victim. A 2D source gives up after the first failure
// unless voices are deferred.
HRESULT CWdmDriverContext::AssignVoice(CSoundBuffer* source, ULONG atPlay) {
    const bool is3D = source->Is3D() != 0;
    PVOID* table = is3D ? m_voiceTable3D : m_voiceTable2D;
    const ULONG limit = is3D ? m_voiceLimits[2] : m_voiceLimits[1];
    // Each round frees one voice, so the table's size bounds the rounds.
    for (ULONG round = 0; round <= limit + 1; ++round) {
        if (SUCCEEDED(source->AcquireVoice(atPlay)))
            return 0;
        if (!is3D && IsVoiceDeferred() == 0)
            return DSPERR_BADFORMAT;
        if (table == nullptr)
            return DSPERR_BADFORMAT;
        if (CSoundBuffer* stopped = FindStoppedSource(table, limit)) {
            stopped->ReleaseVoice();
            continue;
        }
        if (!is3D)
            return DSPERR_BADFORMAT;
        // Modes 0 and 2 do not take voices from playing sources, so the request ends here; 1 and 3
        // go on to FindVictim. Other values are an error, reported apart from the lack of a voice.
        switch (m_voiceManagementMode) {
            case 0:
            case 2:
                return DSPERR_BADFORMAT;
            case 1:
            case 3:
                break;
            default:
                return E_FAIL;
        }
        CSoundBuffer* victim = FindVictim(source, table, limit);
        if (victim == nullptr)
            return DSPERR_BADFORMAT;
        // A victim is playing, so it is stopped before it loses its voice. A stopped source above
        // needs only the release.
        victim->StopTaken();
        victim->ReleaseVoice();
    }
    return DSPERR_BADFORMAT;
}

// Books or returns voices for a source. The table lists a source once however many voices it has,
// while the counters take the full count: a 3D source with 2 voices fills one slot and adds 2 to
// counters 0 and 2.
void CWdmDriverContext::CountVoices(CSoundBuffer* source, ULONG count, ULONG add) {
    const ULONG which = source->Is3D() != 0 ? 2 : 1;
    PVOID* table = which == 2 ? m_voiceTable3D : m_voiceTable2D;
    const ULONG limit = m_voiceLimits[which];
    if (table != nullptr) {
        // limit + 1 stands for not found, since valid slots end at limit. A source already listed
        // is not added again, and with a full table it is counted without being listed.
        ULONG at = limit + 1;
        for (ULONG i = 0; i <= limit; ++i) {
            if (table[i] == source)
                at = i;
        }
        if (add != 0 && at > limit) {
            for (ULONG i = 0; i <= limit; ++i) {
                if (table[i] == nullptr) {
                    table[i] = source;
                    break;
                }
            }
        } else if (add == 0 && at <= limit) {
            table[at] = nullptr;
        }
    }
    for (ULONG counter : {0u, which}) {
        if (add != 0) {
            m_voiceCounts[counter] += count;
        } else {
            // Never subtracts more than is there: returning 2 from a counter of 1 gives 0, where a
            // plain unsigned subtraction would wrap to 4294967295 and make the engine look full.
            m_voiceCounts[counter] -= std::min(count, m_voiceCounts[counter]);
        }
    }
}

// Returns the bus whose voice will play the source, or null when the wanted bus is absent or no
// voice is free; AttachSource turns null into DSPERR_BADFORMAT. The tests run from special to
// general, so their order decides: a 96 kHz stereo source would also satisfy the stereo bus's
// test.
CMixBus* CWdmDriverContext::ChooseBus(const WAVEFORMATEX& format, ULONG is3D, ULONG multichannel,
                                      ULONG stereoKind) const {
    const ULONG channels = format.nChannels;
    if (SplitsSource(is3D, multichannel))
        return m_channelCount < 7 ? m_mainBus : m_busA;
    if (stereoKind != 0)
        return m_highRateBus;
    if (m_mainBus != nullptr && m_highRateBus != nullptr && channels == 2 &&
        format.nSamplesPerSec >= 96000 && is3D == 0 && HasFreeVoice(1) &&
        m_parameters->GetWord(DspParameterBlock::kHighRatePath) != 0) {
        return m_highRateBus;
    }
    // With 8 channels a 6-channel source goes to bus A and an 8-channel one to bus B. With 6
    // channels neither bus exists and the main bus takes it. AttachSource has already cut the
    // channel count to the graph's width.
    if (m_mainBus != nullptr && HasFreeVoice(1) && is3D == 0 && channels > 2) {
        if (m_busA != nullptr && channels <= 6)
            return m_busA;
        if (m_busB != nullptr && channels > 6)
            return m_busB;
        return m_mainBus;
    }
    if (m_stereoBus != nullptr && HasFreeVoice(1) && is3D == 0 && channels <= 2)
        return m_stereoBus;
    if (m_3dBus != nullptr && is3D != 0 && HasFreeVoice(2))
        return m_3dBus;
    return nullptr;
}

// A multichannel source plays its front pair through the stereo bus (so that the upmix treats
// it like any stereo source) and the rest through bus: the splitter is its voice and the data
// source of two voices. Whatever fails, the splitter goes again.
HRESULT CWdmDriverContext::AttachThroughSplitter(IDspBufferDataSource* source,
                                                 const WAVEFORMATEX& mixing, CMixBus* bus,
                                                 ULONG code) {
    auto* splitter = new CSourceSplitter(m_parameters, nullptr);
    if (splitter == nullptr)
        return E_OUTOFMEMORY;
    splitter->NonDelegatingAddRef();  // held while the voices attach
    HRESULT result = E_OUTOFMEMORY;
    if (splitter->Init(source, mixing.nSamplesPerSec, m_channelCount, mixing.wBitsPerSample,
                       code) != 0) {
        // The front pair gets its own format with block size and byte rate recomputed: at 32 bits
        // and 48000 Hz that is 8 bytes per frame and 384000 bytes per second.
        WAVEFORMATEX stereo = mixing;
        stereo.nChannels = 2;
        stereo.nBlockAlign = static_cast<WORD>(2 * stereo.wBitsPerSample / 8);
        stereo.nAvgBytesPerSec = stereo.nBlockAlign * stereo.nSamplesPerSec;
        IDspVolumeControl* voice = nullptr;
        if (NT_SUCCESS(bus->AddSource(&voice, splitter->DataSource(), &mixing, nullptr, 0, code)) &&
            NT_SUCCESS(m_stereoBus->AddSource(&voice, splitter->DataSource(), &stereo, nullptr, 0,
                                              code))) {
            result = 0;
        } else {
            // The splitter is dropped just below, so the source must not keep it as its sink.
            source->SetSink(nullptr);
        }
    }
    splitter->NonDelegatingRelease();
    return result;
}

// Works on a copy of the format and writes it back only on success, so a failing call leaves the
// caller's format as it was and *attached at 0.
HRESULT CWdmDriverContext::AttachSource(IDspBufferDataSource* source, WAVEFORMATEX* format,
                                        ULONG is3D, PULONG attached, ULONG multichannel,
                                        ULONG stereoKind) {
    if (attached != nullptr)
        *attached = 0;
    if (source == nullptr || format == nullptr)
        return E_INVALIDARG;
    // Voices mix floats: the mixing format is 32-bit, and never wider than the graph.
    WAVEFORMATEX mixing = *format;
    if (mixing.wBitsPerSample > 16 || m_vectorFlag != 0)
        mixing.wBitsPerSample = 32;
    // Size fields follow from the changed values. A source of 8 channels, 24 bits and 48000 Hz on
    // a 6-channel graph becomes 6 channels of 32 bits: 24 bytes per frame, 1152000 per second.
    mixing.nChannels = static_cast<WORD>(std::min<ULONG>(mixing.nChannels, m_channelCount));
    mixing.nBlockAlign = static_cast<WORD>(mixing.nChannels * mixing.wBitsPerSample / 8);
    mixing.nAvgBytesPerSec = mixing.nBlockAlign * mixing.nSamplesPerSec;

    CMixBus* bus = ChooseBus(mixing, is3D, multichannel, stereoKind);
    if (bus == nullptr)
        return DSPERR_BADFORMAT;
    const ULONG code = m_effectiveCode & 0xFF;
    IDspVolumeControl* voice = nullptr;
    // ChooseBus made the same test to pick the bus for the channels outside the front pair, so
    // both must agree on which sources are split.
    if (SplitsSource(is3D, multichannel)) {
        const HRESULT result = AttachThroughSplitter(source, mixing, bus, code);
        if (FAILED(result))
            return result;
    } else if (!NT_SUCCESS(bus->AddSource(&voice, source, &mixing, nullptr, is3D, code))) {
        return DSPERR_BADFORMAT;
    }
    *format = mixing;
    if (attached != nullptr)
        *attached = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Direct inputs of the render mixer. The second argument carries the stream the node reads.

HRESULT CWdmDriverContext::CreateStereoInput(IUnknown** out, IVoiceDataSource* source,
                                             const WAVEFORMATEX* format, ULONG) {
    if (out == nullptr || format == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // Takes 16-bit stereo at 44100 or 48000 Hz, whatever the output rate is.
    // CreateOutputRateInput, by contrast, demands the exact output rate and a matching sample
    // size.
    if (format->wBitsPerSample != 16 || format->nChannels != 2 ||
        (format->nSamplesPerSec != 48000 && format->nSamplesPerSec != 44100)) {
        return DSPERR_BADFORMAT;
    }
    return CreateDirectInput(out, source, format, 1);
}

HRESULT CWdmDriverContext::CreateOutputRateInput(IUnknown** out, IVoiceDataSource* source,
                                                 const WAVEFORMATEX* format, ULONG) {
    if (out == nullptr || format == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    const ULONG sampleFormat = m_parameters->GetWord(DspParameterBlock::kOutputSampleFormat);
    const WORD bits = format->wBitsPerSample;
    // 16-bit input pairs with output format 0, and 24 or 32 bits with formats 2 and 4. Other pairs
    // are refused rather than converted.
    const bool fits = (bits == 16 && sampleFormat == 0) ||
                      ((bits == 24 || bits == 32) && (sampleFormat == 2 || sampleFormat == 4));
    if (format->nChannels != 2 || format->nSamplesPerSec != m_outputRate || !fits)
        return DSPERR_BADFORMAT;
    return CreateDirectInput(out, source, format, 0);
}

// floatMode goes to the node's Init and also decides which of the two slots the node takes.
// Registration replaces an earlier input of the same kind.
HRESULT CWdmDriverContext::CreateDirectInput(IUnknown** out, IVoiceDataSource* source,
                                             const WAVEFORMATEX* format, ULONG floatMode) {
    if (source == nullptr)
        return E_INVALIDARG;
    auto* node = new CStereoInputNode;
    if (node == nullptr)
        return E_OUTOFMEMORY;
    node->NonDelegatingAddRef();  // the caller's reference, handed out below
    IDspNode* result = nullptr;
    const NTSTATUS status = node->Init(&result, source, this, floatMode, format);
    if (!NT_SUCCESS(status)) {
        node->NonDelegatingRelease();
        return status;
    }
    if (floatMode != 0) {
        RegisterStereoInput(node);
    } else {
        RegisterOutputRateInput(node);
    }
    *out = node->GetNonDelegatingUnknown();
    return 0;
}

// The slot holds a plain pointer without a reference, so a node must be taken out through
// RemoveDirectInput before it is destroyed. Without a mixer the node is only remembered;
// BuildGraphMembers attaches it when a graph is built.
void CWdmDriverContext::RegisterInput(CStereoInputNode*& slot, CStereoInputNode* node,
                                      bool stereo) {
    if (slot != nullptr)
        UnregisterInput(slot, slot, stereo);
    slot = node;
    if (m_renderMixer == nullptr)
        return;
    if (stereo) {
        m_renderMixer->AttachStereoInput(node->Node());
    } else {
        m_renderMixer->AttachOutputRateInput(node->Node());
    }
}

void CWdmDriverContext::UnregisterInput(CStereoInputNode*& slot, CStereoInputNode* node,
                                        bool stereo) {
    // Only the node now in the slot is detached. If input A was replaced by B, a late removal of A
    // ends here and B stays connected.
    if (node == nullptr || slot != node)
        return;
    if (m_renderMixer != nullptr) {
        if (stereo) {
            m_renderMixer->DetachStereoInput();
        } else {
            m_renderMixer->DetachOutputRateInput();
        }
    }
    slot = nullptr;
}

// The caller need not know which kind of input the node is: the call for the slot that does not
// hold it has no effect.
void CWdmDriverContext::RemoveDirectInput(CStereoInputNode* node) {
    UnregisterStereoInput(node);
    UnregisterOutputRateInput(node);
}

HRESULT CWdmDriverContext::CreateMagicSound(IUnknown** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    auto* changer = new CMagicSound(static_cast<CEngineContext*>(this));
    if (changer == nullptr)
        return E_OUTOFMEMORY;
    // This reference is the caller's. The engine keeps none of its own, unlike with the microphone
    // effect.
    changer->NonDelegatingAddRef();
    *out = static_cast<IMagicSound*>(changer);
    return 0;
}

HRESULT CWdmDriverContext::CreateMicVoiceEffect(IUnknown** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    auto* effect = new CMicVoiceEffect(static_cast<CEngineContext*>(this));
    if (effect == nullptr)
        return E_OUTOFMEMORY;
    effect->NonDelegatingAddRef();
    const HRESULT result = effect->Init();
    // Tests for nonzero, not FAILED, so a success code other than 0 also counts as failure and the
    // effect is released.
    if (result != 0) {
        effect->NonDelegatingRelease();
        return result;
    }
    // The engine keeps the last one made, so that the listener properties reach its room.
    IMicVoiceEffect* made = effect;
    DspReplaceReference(m_micVoiceEffect, made);
    *out = made;
    return 0;
}

void CWdmDriverContext::ReleaseMicVoiceEffect() {
    // Gives up just the engine's hold on the effect; the caller of CreateMicVoiceEffect has a
    // reference of its own.
    DspReplaceReference(m_micVoiceEffect, nullptr);
}

HRESULT CWdmDriverContext::CreateVoiceRoom(IVoiceRoom** out) {
    return CVoiceRoom::Create(this, out);
}
