#include "driver/effects/enhance/magic_sound.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/voice_block_buffer.h"
#include "driver/effects/enhance/voice_echo.h"
#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"

using enhance::DeleteInEngineBlock;
using enhance::NewInEngineBlock;

namespace {

struct MagicVoicePreset {
    LONG echoDecibels;  // 16.16
    LONG key;
};

// The echo stays silent in every preset (-96 dB); the presets differ in their key.
constexpr MagicVoicePreset kMagicVoicePresetTable[CMagicSound::kPresetCount] = {
    {-96 * 65536, 0}, {-96 * 65536, -6}, {-96 * 65536, 10}, {-96 * 65536, -3}, {-96 * 65536, 5},
};

constexpr ULONG kEchoMode = 0;
constexpr ULONG kMagicVoiceMode = 1;
constexpr ULONG kWorkBuffers = 4;  // left and right input, left and right delayed output

}  // namespace

CMagicSound::CMagicSound(CEngineContext* owner) : CDspUnknown(nullptr), m_owner(owner) {}

CMagicSound::~CMagicSound() {
    FreeObjects();
}

HRESULT CMagicSound::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMagicSound)) {
        *out = static_cast<IMagicSound*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CMagicSound::EchoGainOf(LONG decibels) {
    return std::min<ULONG>(static_cast<ULONG>(DbToGain(decibels)) * 16u, 65535u);
}

HRESULT CMagicSound::Enable(ULONG on) {
    if (on == 0) {
        FreeObjects();
        return 0;
    }
    if (m_enabled.load() != 0)
        return 0;
    m_pitch = NewInEngineBlock<CPitchShifter>(nullptr);
    m_echo = NewInEngineBlock<CVoiceEcho>();
    const size_t bytes = kWorkBuffers * kBlock * sizeof(SHORT);
    m_work = static_cast<SHORT*>(DspAlloc(bytes));
    if (m_pitch == nullptr || m_echo == nullptr || m_work == nullptr ||
        m_pitch->Init(2, 256, 0) != 1) {
        FreeObjects();
        return E_OUTOFMEMORY;
    }
    std::memset(m_work, 0, bytes);
    m_fill = 0;
    // A voice echo that cannot be built is a failed enable: its status goes back as it is.
    const HRESULT created = m_echo->Create(m_owner);
    if (created != 0) {
        FreeObjects();
        return FAILED(created) ? created : E_FAIL;
    }
    const ULONG storedGain = m_echoGain.load(std::memory_order_relaxed);
    if (m_mode == kNone) {
        m_echo->SetEchoGain(storedGain);
        m_pitch->SetKey(m_key.load(std::memory_order_relaxed));
    } else if (m_mode == static_cast<LONG>(kEchoMode)) {
        m_echo->SetEchoGain(storedGain);
    } else if (m_preset != kNone) {
        // Magic voice with a preset; with none selected yet there are no preset values to
        // take, and the objects keep their start.
        const MagicVoicePreset& preset = kMagicVoicePresetTable[m_preset];
        m_echo->SetEchoGain(EchoGainOf(preset.echoDecibels));
        m_pitch->SetKey(preset.key);
    }
    // Published last: a block that sees the word set finds the objects complete.
    m_enabled.store(1);
    return 0;
}

void CMagicSound::FreeObjects() {
    m_enabled.store(0);
    // A block that read the word before this store had cleared the event first, so the wait
    // below waits for it; one that reads it later sees it clear and touches nothing.
    if (m_owner != nullptr && m_owner->GetEvents().IsCreated())
        m_owner->GetEvents().Wait(EngineEventSet::kVoiceChanger);
    if (m_pitch != nullptr)
        m_pitch->FreeBuffers();
    DeleteInEngineBlock(m_pitch);
    DeleteInEngineBlock(m_echo);
    DspFreeAndClear(m_work);
}

HRESULT CMagicSound::SetEchoEnable(ULONG on) {
    m_echoOn.store(on, std::memory_order_relaxed);
    return 0;
}

HRESULT CMagicSound::SetEchoGain(LONG decibels) {
    const ULONG gain = EchoGainOf(decibels);
    m_echoGain.store(gain, std::memory_order_relaxed);
    if (m_echo != nullptr)
        m_echo->SetEchoGain(gain);
    return 0;
}

HRESULT CMagicSound::SetEchoPreset(const void* environment) {
    if (environment == nullptr)
        return E_POINTER;
    if (m_echo != nullptr) {
        ReverbEnvironment record;
        std::memcpy(&record, environment, sizeof(record));
        m_echo->SetReverbPreset(record);
    }
    return 0;
}

HRESULT CMagicSound::SetPitchEnable(ULONG on) {
    m_pitchOn.store(on, std::memory_order_relaxed);
    return 0;
}

HRESULT CMagicSound::SetPitchKey(LONG semitones) {
    const LONG key = std::clamp<LONG>(semitones, CPitchShifter::kMinKey, CPitchShifter::kMaxKey);
    m_key.store(key, std::memory_order_relaxed);
    if (m_pitch != nullptr)
        m_pitch->SetKey(key);
    return 0;
}

HRESULT CMagicSound::SetMode(ULONG mode) {
    if (mode > kMagicVoiceMode)
        return E_INVALIDARG;
    m_mode = static_cast<LONG>(mode);
    if (mode == kEchoMode) {
        SetEchoEnable(1);
        if (m_echo != nullptr)
            m_echo->SetEchoGain(m_echoGain.load(std::memory_order_relaxed));
        SetPitchEnable(0);
        return 0;
    }
    // Magic voice: the preset's gain and key go to the objects; the stored ones stay.
    SetEchoEnable(1);
    SetPitchEnable(1);
    if (m_preset != kNone) {
        const MagicVoicePreset& preset = kMagicVoicePresetTable[m_preset];
        if (m_echo != nullptr)
            m_echo->SetEchoGain(EchoGainOf(preset.echoDecibels));
        if (m_pitch != nullptr)
            m_pitch->SetKey(preset.key);
    }
    return 0;
}

HRESULT CMagicSound::SetMagicVoicePreset(ULONG index) {
    if (index >= kPresetCount)
        return E_INVALIDARG;
    m_preset = static_cast<LONG>(index);
    const MagicVoicePreset& preset = kMagicVoicePresetTable[index];
    if (m_echo != nullptr)
        m_echo->SetEchoGain(EchoGainOf(preset.echoDecibels));
    if (m_pitch != nullptr)
        m_pitch->SetKey(preset.key);
    return 0;
}

ULONG CMagicSound::EnterProcessing() {
    if (m_owner != nullptr)
        m_owner->GetEvents().Clear(EngineEventSet::kVoiceChanger);
    // The clear must be visible before the enable word is read (see FreeObjects): the word is
    // read with an interlocked operation, a full barrier.
    return m_enabled.fetch_or(0);
}

void CMagicSound::LeaveProcessing() {
    if (m_owner != nullptr)
        m_owner->GetEvents().Set(EngineEventSet::kVoiceChanger);
}

void CMagicSound::ProcessBlock(SHORT* left, SHORT* right, ULONG dryMix) {
    ProcessVoiceBlock(m_pitch, m_pitchOn.load(std::memory_order_relaxed), m_echo,
                      m_echoOn.load(std::memory_order_relaxed), left, right, dryMix);
}

HRESULT CMagicSound::Process(SHORT* left, SHORT* right, ULONG dryMix) {
    if (left == nullptr || right == nullptr)
        return E_POINTER;
    if (EnterProcessing() != 0)
        ProcessBlock(left, right, dryMix);
    LeaveProcessing();
    return 0;
}

template <typename Get, typename Put>
void CMagicSound::ProcessBuffered(ULONG count, ULONG dryMix, Get get, Put put) {
    VoiceBlockBuffer<SHORT> buffer{m_work, m_work + kBlock, m_work + 2 * kBlock,
                                   m_work + 3 * kBlock};
    buffer.Run(m_fill, count, get, put,
               [this, dryMix](SHORT* left, SHORT* right) { ProcessBlock(left, right, dryMix); });
}

HRESULT CMagicSound::ProcessInterleaved(SHORT* frames, ULONG count, ULONG dryMix) {
    if (frames == nullptr && count != 0)
        return E_POINTER;
    if (EnterProcessing() != 0) {
        ProcessBuffered(
            count, dryMix, [frames](ULONG i, ULONG c) { return frames[2 * i + c]; },
            [frames](ULONG i, ULONG c, SHORT v) { frames[2 * i + c] = v; });
    }
    LeaveProcessing();
    return 0;
}

HRESULT CMagicSound::ProcessInterleavedB(LONG* frames, ULONG count, ULONG dryMix) {
    if (frames == nullptr && count != 0)
        return E_POINTER;
    if (EnterProcessing() != 0) {
        ProcessBuffered(
            count, dryMix, [frames](ULONG i, ULONG c) { return UpperHalf(frames[2 * i + c]); },
            [frames](ULONG i, ULONG c, SHORT v) { frames[2 * i + c] = ToUpperHalf(v); });
    }
    LeaveProcessing();
    return 0;
}
