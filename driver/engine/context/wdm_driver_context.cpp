/*
 * Creates the effects engine of one endpoint and handles its main control calls. The factory
 * builds the object, Init gives it its parameter block, events and default listener, and interface
 * queries hand out its many interfaces. Many setters only write words into the shared parameter
 * block; those here that rebuild the graph do so between HoldOffTick and ReleaseTick, which keeps
 * the render tick out meanwhile. Calls that reach the render mixer test it for null first, as
 * control calls may come before there is a graph.
 */
#include "driver/engine/context/wdm_driver_context.h"

#include <algorithm>
#include <cstring>

#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/context/ds3d_listener.h"
#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/dsp_trace.h"
#include "driver/engine/graph/render_mixer.h"
#include "platform/dsp/ipp_core.h"

namespace {

// Decibels with 16 fraction bits: -96 dB is stored as -6291456.
constexpr LONG kMinus96Db = -96 * 65536;

enum OptionBit : ULONG {
    kOption0 = 1u << 0,
    kOption4 = 1u << 4,
    kOptionEnvironment = 1u << 7,
    kOptionDeferred = 1u << 8
};

// Configuration record layout: voice limit, 3D voice limit, option flags, stored word.
enum ConfigWord : ULONG {
    kConfigVoices = 0,
    kConfigVoices3D = 1,
    kConfigOptions = 2,
    kConfigStored = 3
};

// Any nonzero on sets the bit, so callers need not reduce their flags to 1.
void SetOption(ULONG& options, ULONG bit, ULONG on) {
    options = on != 0 ? options | bit : options & ~bit;
}

}  // namespace

bool CWdmDriverContext::IsValidSpeakerCode(ULONG code) {
    return FindSpeakerLayout(code) != nullptr;
}

ULONG CWdmDriverContext::OutputChannelsOf(ULONG code) {
    const SpeakerLayout* layout = FindSpeakerLayout(code);
    return layout != nullptr ? layout->outputs : 2;
}

bool CWdmDriverContext::IsValidOutputRate(ULONG rate) {
    switch (rate) {
        case 44100:
        case 48000:
        case 88200:
        case 176400:
        case 96000:
        case 192000:
        case 8000:
            return true;
        default:
            return false;
    }
}

// High rates mix at the base rate of their own family, which keeps the conversion a whole factor:
// 176400 is 4 x 44100 and 192000 is 4 x 48000. 8000 is mixed at six times its rate, and other
// rates are used as they are.
ULONG CWdmDriverContext::DeriveInternalRate(ULONG outputRate) {
    switch (outputRate) {
        case 96000:
        case 192000:
        case 8000:
            return 48000;
        case 88200:
        case 176400:
            return 44100;
        default:
            return outputRate;
    }
}

// This is the output size of 128 frames at the internal rate. At 192000 Hz over 48000 that is 128
// x 4 = 512; at 8000 Hz it is 128 / 6 = 21.3, rounded up to 22 so the block fits.
ULONG CWdmDriverContext::RoomFramesFor(ULONG outputRate) {
    switch (outputRate) {
        case 192000:
        case 176400:
            return 512;
        case 96000:
        case 88200:
            return 256;
        case 8000:
            return 22;
        default:
            return 128;
    }
}

HRESULT CreateWdmDriverContext(IWdmDriverContext** out, IEngineHost* host, IUnknown* outer) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // The signal library and its memory hooks are set up before the engine is constructed, so
    // anything Init builds can already rely on them.
    ippInit();
    ippSetMemoryHooks(&kIppMemoryHooks);
    auto* engine = new CWdmDriverContext(outer);
    if (engine == nullptr)
        return E_OUTOFMEMORY;
    IUnknown* unknown = nullptr;
    if (FAILED(engine->Init(host, &unknown))) {
        // Through the deleting destructor: a count of one released once.
        engine->NonDelegatingAddRef();
        engine->NonDelegatingRelease();
        return E_FAIL;
    }
    // With no outer object, unknown carries the reference Init took. The query adds the caller's
    // own, and the release then leaves exactly that one, or destroys the engine if the query
    // failed.
    const HRESULT result =
        unknown->QueryInterface(IID_IWdmDriverContext, reinterpret_cast<PVOID*>(out));
    unknown->Release();
    return result;
}

CWdmDriverContext::CWdmDriverContext(IUnknown* outer) : CDspUnknown(outer) {
    m_busy.Reset();
}

// The reference behind unknown is taken only in the last step, so an earlier failure leaves
// nothing for the caller to release; the destructor clears up whatever was already made.
HRESULT CWdmDriverContext::Init(IEngineHost* host, IUnknown** unknown) {
    *unknown = nullptr;
    m_host = host;
    m_parameters = new DspParameterBlock;
    if (m_parameters == nullptr)
        return E_OUTOFMEMORY;
    if (m_events.Create() == 0)
        return E_OUTOFMEMORY;
    LoadCoefficientSet();
    if (CreateListener(kDefaultListenerId) == 0)
        return E_OUTOFMEMORY;
    // m_listenerHead is valid here because CreateListener has just succeeded on an empty list.
    m_listenerHead->InitDefault();
    std::fill(std::begin(m_config), std::end(m_config), 0u);
    m_vectorFlag = 1;
    m_smartVolumeFlag = 1;
    std::memset(m_identity, 0, sizeof(m_identity));
    return NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

CWdmDriverContext::~CWdmDriverContext() {
    // The microphone voice effect waits on the engine's events, so it goes first.
    ReleaseMicVoiceEffect();
    // An open engine is stopped while its listeners, events, coefficients and parameter block
    // still exist; they are freed only afterwards.
    if (m_open != 0)
        StopStreamManager();
    // No direct input is registered here: each holds the engine until it goes.
    FreeListeners();
    m_events.Free();
    delete m_coefficients;
    m_coefficients = nullptr;
    delete m_parameters;
    m_parameters = nullptr;
}

void CWdmDriverContext::LoadCoefficientSet() {
    // The engine runs without the file: only the HRTF convolver needs it.
    auto* set = new FilterCoefficientSet;
    if (set == nullptr)
        return;
    // The set is published in m_coefficients only after it has loaded, so that pointer is either
    // null or a complete set. Failure is not passed on, and Init continues.
    if (set->LoadFromFile(kCoefficientFileName) == 0) {
        DspTrace("Filter coefficient file not loaded; HRTF convolution unavailable");
        delete set;
        return;
    }
    m_coefficients = set;
}

HRESULT CWdmDriverContext::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    struct Entry {
        const GUID& iid;
        PVOID itf;
    };
    // Each cast yields the address of a different base inside the object, and PVOID drops the
    // type, so an entry must cast to exactly the interface its id names. IUnknown uses the
    // IWdmDriverContext base each time, which gives clients one stable pointer to compare for
    // identity. A new interface needs an entry here to be reachable.
    const Entry entries[] = {
        {IID_IUnknown, static_cast<IWdmDriverContext*>(this)},
        {IID_IWdmDriverContext, static_cast<IWdmDriverContext*>(this)},
        {IID_IStreamOptionsControl, static_cast<IStreamOptionsControl*>(this)},
        {IID_IStreamOptionsControl2, static_cast<IStreamOptionsControl*>(this)},
        {IID_IGlobalReverbControl, static_cast<IGlobalReverbControl*>(this)},
        {IID_IVoiceOptionsControl, static_cast<IVoiceOptionsControl*>(this)},
        {IID_ITovu3DControl, static_cast<ITovu3DControl*>(this)},
        {IID_IEqControl, static_cast<IEqControl*>(this)},
        {IID_IKaraokeControl, static_cast<IKaraokeControl*>(this)},
        {IID_IMx2xControl, static_cast<IMx2xControl*>(this)},
        {IID_IVantorHeadphoneControl, static_cast<IVantorHeadphoneControl*>(this)},
        {IID_IVantorHeadphoneV2Control, static_cast<IVantorHeadphoneV2Control*>(this)},
        {IID_ISpeakerRoomConvolverControl, static_cast<ISpeakerRoomConvolverControl*>(this)},
        {IID_INexaControl, static_cast<INexaControl*>(this)},
        {IID_IBassManagementControl, static_cast<IBassManagementControl*>(this)},
        {IID_ISmartVolumeControl, static_cast<ISmartVolumeControl*>(this)},
        {IID_IGxControl, static_cast<IGxControl*>(this)},
        {IID_IEffectParamControl, static_cast<IEffectParamControl*>(this)},
        {IID_IHeadphoneVirtualizerControl, static_cast<IHeadphoneVirtualizerControl*>(this)},
        {IID_ISpeakerVirtualizerControl, static_cast<ISpeakerVirtualizerControl*>(this)},
        {IID_IExtraOptionsControl, static_cast<IExtraOptionsControl*>(this)},
        {IID_ISfxControl, static_cast<ISfxControl*>(this)},
    };
    for (const Entry& entry : entries) {
        if (IsEqualGUID(iid, entry.iid)) {
            *out = entry.itf;
            NonDelegatingAddRef();
            return S_OK;
        }
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CWdmDriverContext::RequestHost(ULONG requestId, IDspNodeControl** outNode,
                                       IUnknown* renderMixer, const WAVEFORMATEX* format,
                                       ULONG lastArgument) {
    if (requestId != 1 && requestId != 129)
        return E_NOTIMPL;
    if (m_host == nullptr || format == nullptr)
        return E_FAIL;
    // The host receives a local copy, so nothing it writes there reaches the caller's format.
    WAVEFORMATEX copy;
    std::memcpy(&copy, format, sizeof(copy));
    const NTSTATUS status =
        m_host->CreateOutputDevice(requestId, outNode, renderMixer, &copy, lastArgument);
    // Every success status, including informational ones, is reduced to 0.
    if (NT_SUCCESS(status))
        return 0;
    return status == STATUS_INSUFFICIENT_RESOURCES ? DSPERR_BADFORMAT : E_FAIL;
}

HRESULT CWdmDriverContext::OpenStreamManager(ULONG outputRate, ULONG speakerConfig,
                                             ULONG internalRate) {
    DspTrace("OpenStreamManager, output freq. is %d Hz", static_cast<int>(outputRate));
    return StartStreamManager(outputRate, speakerConfig, internalRate);
}

HRESULT CWdmDriverContext::CloseStreamManager() {
    DspTrace("CloseStreamManager");
    StopStreamManager();
    return 0;
}

HRESULT CWdmDriverContext::SetEngineConfig(ULONG maxVoices, ULONG max3DVoices, ULONG option0,
                                           ULONG option4, ULONG storedWord, ULONG environmentOn,
                                           ULONG deferredVoices, ULONG maxSourceFrequency,
                                           ULONG outputRateClass, ULONG mainBusMs) {
    // The whole 20-word record is cleared, so the words past the four set below read as 0. The
    // voice limits are only recorded here; m_voiceLimits is not touched.
    std::fill(std::begin(m_config), std::end(m_config), 0u);
    m_config[kConfigVoices] = maxVoices;
    m_config[kConfigVoices3D] = max3DVoices;
    ULONG options = 0;
    SetOption(options, kOption0, option0);
    SetOption(options, kOption4, option4);
    SetOption(options, kOptionEnvironment, environmentOn);
    SetOption(options, kOptionDeferred, deferredVoices);
    m_config[kConfigOptions] = options;
    m_config[kConfigStored] = storedWord;
    m_maxSourceFrequency = maxSourceFrequency;
    // 96000 gives code 5, 192000 gives 6 and every other value 4, with no error for an unknown
    // class.
    const ULONG rateCode = outputRateClass == 96000 ? 5 : outputRateClass == 192000 ? 6 : 4;
    m_parameters->PutWord(DspParameterBlock::kOutputRateCode, rateCode);
    m_parameters->PutWord(DspParameterBlock::kMainBusLength, mainBusMs);
    // Comes after the record is rebuilt, because it sets the environment bit in that record again
    // as well as the switch in the parameter block.
    EnableEnvironment(environmentOn);
    return 0;
}

HRESULT CWdmDriverContext::RenderTick() {
    return ServiceStreams();
}

ULONG CWdmDriverContext::IsVoiceDeferred() const {
    return (m_config[kConfigOptions] & kOptionDeferred) != 0 ? 1 : 0;
}

// Unlike SetOutputFormat, this keeps the current rates and leaves all checks to
// ApplySpeakerConfig.
HRESULT CWdmDriverContext::SetSpeakerConfig(ULONG speakerConfig) {
    return ApplySpeakerConfig(speakerConfig);
}

HRESULT CWdmDriverContext::SetOutputFormat(ULONG speakerConfig, ULONG outputRate) {
    if (!IsValidOutputRate(outputRate))
        return E_INVALIDARG;
    if (m_open == 0) {
        // Closed: the rates and code are kept for the next build; there is no graph to rebuild.
        if (!IsValidSpeakerCode(speakerConfig & 0xFF))
            return E_INVALIDARG;
        // The speaker code was checked first, so a refused code leaves the stored rates alone. An
        // internal rate of 0 means none is given.
        const HRESULT result = SetOutputRate(outputRate, 0);
        if (FAILED(result))
            return result;
        // The members keep the full configuration value, while the parameter block gets only the
        // low byte, the part that names the layout.
        m_requestedCode = m_effectiveCode = speakerConfig;
        m_parameters->PutWord(DspParameterBlock::kSpeakerCode, speakerConfig & 0xFF);
        return 0;
    }
    // The new rates and the rebuild form one graph change: no tick sees one without the other.
    HoldOffTick();
    HRESULT result = SetOutputRate(outputRate, 0);
    if (SUCCEEDED(result))
        result = ApplySpeakerConfig(speakerConfig);
    // Reached on success and failure alike; a return before it would leave the tick held off.
    ReleaseTick();
    return result;
}

HRESULT CWdmDriverContext::SetSpeakerParameters(const LONG* levels) {
    if (levels == nullptr)
        return E_INVALIDARG;
    for (ULONG i = 0; i < 8; ++i)
        m_parameters->PutLong(DspParameterBlock::kChannelLevel0 + i, levels[i]);
    // The mark is raised after all eight levels are stored, so a consumer that acts on it finds
    // the complete set.
    m_parameters->SetMark(DspParameterBlock::kChannelLevelMark, DspParameterBlock::kAllConsumers);
    return 0;
}

HRESULT CWdmDriverContext::SetChannelMap(const ULONG* map) {
    if (map == nullptr)
        return E_INVALIDARG;
    // All entries are checked before the first is stored, so a refused map changes nothing. With
    // six channels only entries 0 to 5 are read, and the last two keep their earlier values.
    // Repeated entries are accepted.
    for (ULONG i = 0; i < std::min(m_channelCount, 8u); ++i) {
        // An entry names an engine channel; anything beyond the eight is refused whole.
        if (map[i] > 7)
            return E_INVALIDARG;
    }
    for (ULONG i = 0; i < std::min(m_channelCount, 8u); ++i)
        m_channelMap[i] = map[i];
    if (m_renderMixer != nullptr)
        m_renderMixer->SetChannelMap(m_channelMap);
    return 0;
}

HRESULT CWdmDriverContext::GetPeakMeters(USHORT* meters, ULONG count) {
    // A null array is allowed when count is 0, as nothing is written then.
    if (meters == nullptr && count != 0)
        return E_INVALIDARG;
    if (m_renderMixer == nullptr) {
        for (ULONG i = 0; i < count; ++i)
            meters[i] = 0;
        return 0;
    }
    return m_renderMixer->GetPeakMeters(meters, count);
}

HRESULT CWdmDriverContext::SetChannelCount(ULONG count) {
    // This test comes first, so an open engine refuses even the count it already has.
    if (m_open != 0)
        return E_NOTIMPL;
    if (count == m_channelCount)
        return 0;
    // The graph carries 6 or 8 channels (the output layouts fold them).
    if (count != 6 && count != 8)
        return E_INVALIDARG;
    m_channelCount = count;
    if (m_graphBuilt == 0)
        return 0;
    // A graph can exist while the engine is not open, and it was built for the old count. The tick
    // stays held off across teardown and rebuild, and is released even if BuildGraph fails.
    HoldOffTick();
    TearDownGraph();
    const HRESULT result = BuildGraph();
    ReleaseTick();
    return result;
}

HRESULT CWdmDriverContext::EnableEnvironment(ULONG on) {
    SetOption(m_config[kConfigOptions], kOptionEnvironment, on);
    ULONG record[3];
    // The record is read, changed and written back so that only its first word, the on switch,
    // changes; words 1 and 2 keep the values SetEnvironment gave them.
    m_parameters->TakeEnvironment(record, m_consumerBit);
    record[0] = on;
    m_parameters->PutEnvironment(record);
    return 0;
}

// record must hold three words. The first is the on switch, so this call can also turn the
// environment on or off, but the option bit in m_config does not follow.
HRESULT CWdmDriverContext::SetEnvironment(const ULONG* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    m_parameters->PutEnvironment(record);
    return 0;
}

HRESULT CWdmDriverContext::SetMixerOption(ULONG option) {
    // The option is kept even without a mixer, so the call succeeds at any time.
    m_mixerOption = option;
    if (m_renderMixer != nullptr)
        m_renderMixer->SetMixerOption(option);
    return 0;
}

HRESULT CWdmDriverContext::SetOutputSampleFormat(ULONG format) {
    // Code 4 names a 32-bit container that no writer fills: refused, so the ring never plays
    // stale bytes.
    if (format > 5 || format == 4)
        return E_INVALIDARG;
    m_parameters->PutWord(DspParameterBlock::kOutputSampleFormat, format);
    return 0;
}

HRESULT CWdmDriverContext::EnableLevelMeters(ULONG on) {
    return StoreWord(DspParameterBlock::kLevelMetersOn, on);
}

HRESULT CWdmDriverContext::GetLevelMeters(LONG* meters) {
    if (meters == nullptr)
        return E_INVALIDARG;
    if (m_parameters->GetWord(DspParameterBlock::kLevelMetersOn) == 0)
        return E_FAIL;
    if (m_renderMixer == nullptr) {
        // With no mixer to measure anything, all ten meters are set to the floor, so the caller
        // does not read levels left from an earlier graph.
        for (ULONG i = 0; i < 10; ++i)
            m_parameters->PutLong(DspParameterBlock::kLevelMeters + i, kMinus96Db);
    }
    for (ULONG i = 0; i < 10; ++i)
        meters[i] = m_parameters->GetLong(DspParameterBlock::kLevelMeters + i);
    return 0;
}

HRESULT CWdmDriverContext::SetLfeMute(ULONG on) {
    return StoreWord(DspParameterBlock::kLfeMute, on);
}

HRESULT CWdmDriverContext::SetBassManagementBypass(ULONG on) {
    return StoreWord(DspParameterBlock::kBassBypass, on);
}

HRESULT CWdmDriverContext::EnableDither(ULONG on) {
    // Dither can be switched only while the engine is closed, unlike the neighbouring switches,
    // which store their word at any time.
    if (m_open != 0)
        return E_FAIL;
    m_parameters->PutWord(DspParameterBlock::kDither, on);
    return 0;
}

HRESULT CWdmDriverContext::GetVersionInfo(UCHAR* area) {
    if (area == nullptr)
        return E_INVALIDARG;
    // area must have room for 128 bytes; no size is passed to check it.
    std::memcpy(area, m_parameters->IdentityArea(), 128);
    return 0;
}

HRESULT CWdmDriverContext::EnableOutputBoost(ULONG on) {
    return StoreWord(DspParameterBlock::kOutputBoost, on);
}

HRESULT CWdmDriverContext::EnableWideSurround(ULONG on) {
    return StoreWord(DspParameterBlock::kWideSurround, on);
}

HRESULT CWdmDriverContext::EnableUpmix(ULONG mode) {
    return StoreWord(DspParameterBlock::kUpmixMode, mode);
}

HRESULT CWdmDriverContext::EnableHighRatePath(ULONG on) {
    return StoreWord(DspParameterBlock::kHighRatePath, on);
}

HRESULT CWdmDriverContext::SetOutputGain(LONG gainDb) {
    m_parameters->PutWord(DspParameterBlock::kOutputGain,
                          static_cast<ULONG>(DbToGain(gainDb)) * 32);
    return 0;
}

void CWdmDriverContext::PresentVersionRecord(const ULONG* record) {
    // A null record clears the token just as a wrong one does. A non-null record must hold at
    // least four words.
    m_identityToken = record != nullptr && record[3] == kUnlockValue ? 1 : 0;
}

// record must have room for 84 bytes, and both branches fill all of them: 12 bytes of versions,
// two 4-byte floats, 32 identity bytes and 32 text bytes.
void CWdmDriverContext::FillVersionRecord(UCHAR* record) const {
    if (m_identityToken == 0) {
        std::memset(record, 0x42, 84);
        return;
    }
    const ULONG versions[3] = {1, 0, 0};
    const float zero = 0.0f;
    std::memcpy(record, versions, sizeof(versions));
    std::memcpy(record + 12, &zero, 4);
    std::memcpy(record + 16, &zero, 4);
    std::memcpy(record + 20, m_identity, 32);
    // The array is a full 32 bytes, zero-padded after the 25 characters, so the fixed-size copy
    // below stays inside it and passes on no stray memory.
    char text[32] = "Tolvan effects engine 1.0";
    std::memcpy(record + 52, text, 32);
}
