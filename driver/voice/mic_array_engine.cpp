/*
 * Runs the capture engine: under one spin lock, a processing call settles the mode, advances the
 * fade and moves the audio in chunks of at most 1024 frames. A chunk passes through LoadChunk (to
 * float and down to 16 kHz), RunModule, a weighted mix with the unprocessed microphones, and
 * CarryChunk, which keeps the leftover samples for the next chunk. ProcessInPlace returns 48 kHz
 * stereo in the caller's buffer and Process returns 16 kHz in a second one; both share the carried
 * samples, the phase and the fade. Setters store values for later modules, pass them to the
 * existing one, or both.
 */
#include "driver/voice/mic_array_engine.h"

#include <cstring>

#include "driver/voice/aec_array.h"
#include "driver/voice/enc_processor.h"
#include "driver/voice/noise_reducer.h"
#include "driver/voice/voice_memory.h"
#include "platform/dsp/ipp_core.h"

namespace {

// At 16 kHz a frame is 512 samples and a hop 256. kWarmUpSamples in the header is three of these
// hops counted at 48 kHz (3 * 16 * 48 = 2304), so it has to follow a change of kHopMs.
constexpr float kFrameMs = 32.0f;
constexpr float kHopMs = 16.0f;

// Clamps before the cast, because converting a float outside the range of SHORT is undefined in
// C++: 40000.0 gives 32767. A whole sample value comes back exactly, so dry samples mixed at
// weight 0 leave unchanged.
SHORT ToSample(float v) {
    if (v > 32767.0f)
        v = 32767.0f;
    else if (v < -32768.0f)
        v = -32768.0f;
    return SHORT(v);  // toward zero
}

// The engine's lock, taken at whatever level the caller runs (control path or capture DPC).
class EngineLock {
public:
    // Holds DISPATCH_LEVEL until the destructor runs, so work done in the scope, building and
    // deleting modules included, must not wait or touch pageable memory. The lock is not
    // recursive: code that holds it calls the ...Locked variants, as a public setter would spin
    // forever on it.
    explicit EngineLock(KSPIN_LOCK* lock) : m_lock(lock) { KeAcquireSpinLock(m_lock, &m_old); }
    ~EngineLock() { KeReleaseSpinLock(m_lock, m_old); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

private:
    KSPIN_LOCK* m_lock;
    KIRQL m_old = PASSIVE_LEVEL;
};

}  // namespace

NTSTATUS CreateMicArrayEngine(IMicArrayEngine** engine, MicArrayCallback callback) {
    if (engine == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* created = voice::PoolNew<CMicArrayEngine>(voice::kTagVoip, 16000u, callback);
    if (created == nullptr)
        return STATUS_NOT_SUPPORTED;
    *engine = created;
    return STATUS_SUCCESS;
}

// The rate has to be 16000, since the modules are built for it while the decimation from 48 kHz is
// fixed at three to one. CreateModule runs here without the lock because no other thread can have
// the pointer yet.
CMicArrayEngine::CMicArrayEngine(ULONG rate, MicArrayCallback callback)
    : m_callback(callback), m_rate(rate) {
    KeInitializeSpinLock(&m_lock);
    ippInit();
    CreateModule(4);
}

// The modules were given a pointer to m_transforms, so they are destroyed before its shared buffer
// and cache are released.
CMicArrayEngine::~CMicArrayEngine() {
    DestroyModules();
    m_transforms.ReleaseSharedTransformBuffer();
    m_transforms.ReleaseTransformCache();
}

// Takes no lock, because the lock is part of the memory being freed. The caller must have ended
// all other calls on the engine first and must not use the pointer afterwards.
NTSTATUS CMicArrayEngine::Release() {
    CMicArrayEngine* self = this;
    voice::PoolDelete(self);
    return STATUS_SUCCESS;
}

BOOLEAN CMicArrayEngine::HasModule() const {
    return m_aecArray != nullptr || m_endfire != nullptr || m_broadside != nullptr ||
           m_encProcessor != nullptr || m_echoCanceller != nullptr || m_noiseReducer != nullptr;
}

BOOLEAN CMicArrayEngine::HasEchoModule() const {
    return m_aecArray != nullptr || m_echoCanceller != nullptr;
}

BOOLEAN CMicArrayEngine::HasBeamModule() const {
    return m_aecArray != nullptr || m_endfire != nullptr || m_broadside != nullptr;
}

int CMicArrayEngine::Beamformers(CBeamformerBase** out) const {
    int count = 0;
    if (m_aecArray != nullptr)
        out[count++] = m_aecArray->Beamformer();
    if (m_endfire != nullptr)
        out[count++] = m_endfire;
    if (m_broadside != nullptr)
        out[count++] = m_broadside;
    return count;
}

// At most one of these pointers is set, as SwitchMode empties them all before CreateModule builds
// one module. The rest of the engine finds the active module by testing for null, so every pointer
// must be null after this.
void CMicArrayEngine::DestroyModules() {
    voice::PoolDelete(m_aecArray);
    voice::PoolDelete(m_broadside);
    voice::PoolDelete(m_endfire);
    voice::PoolDelete(m_echoCanceller);
    voice::PoolDelete(m_noiseReducer);
    voice::PoolDelete(m_encProcessor);
}

void CMicArrayEngine::SwitchMode(ULONG mode) {
    DestroyModules();
    CreateModule(mode);
}

// Expects that no module exists. The mode is recorded even when its module cannot be built;
// HasModule is then false and RunModule leaves the 16 kHz buffers as they are, so the microphones
// are heard after resampling.
void CMicArrayEngine::CreateModule(ULONG mode) {
    m_currentMode = mode;
    switch (mode) {
        case 0:
            m_aecArray = voice::PoolNew<CAecArray>(
                voice::kTagVoip, &m_transforms, m_arrayType == 1 ? 0u : 1u, m_aecMode, m_rate,
                kFrameMs, kHopMs, 32.0f, m_spacing, 0u, m_fullScale);
            if (m_aecArray != nullptr && !m_aecArray->IsValid())
                voice::PoolDelete(m_aecArray);
            break;
        case 1:
            m_echoCanceller = voice::PoolNew<CEchoCanceller>(voice::kTagVoip, &m_transforms,
                                                             m_aecMode, m_rate, kFrameMs, kHopMs,
                                                             32.0f, m_broadsideOption, m_fullScale);
            if (m_echoCanceller != nullptr && !m_echoCanceller->IsValid())
                voice::PoolDelete(m_echoCanceller);
            break;
        case 2:
            if (m_arrayType == 1) {
                m_broadside = voice::PoolNew<CBroadsideBeamformer>(voice::kTagVoip, &m_transforms,
                                                                   m_rate, 6.0f, kFrameMs, kHopMs,
                                                                   m_broadsideOption, m_fullScale);
                if (m_broadside != nullptr && !m_broadside->IsValid())
                    voice::PoolDelete(m_broadside);
            } else {
                m_endfire = voice::PoolNew<CEndfireBeamformer>(
                    voice::kTagVoip, &m_transforms, m_rate, 8.0f, kFrameMs, kHopMs,
                    m_broadsideOption, m_spacing, m_fullScale);
                if (m_endfire != nullptr && !m_endfire->IsValid())
                    voice::PoolDelete(m_endfire);
            }
            break;
        case 3:
            m_noiseReducer = voice::PoolNew<CNoiseReducer>(voice::kTagVoip, &m_transforms, m_rate,
                                                           kFrameMs, kHopMs, 0u, m_fullScale);
            if (m_noiseReducer != nullptr && !m_noiseReducer->IsValid())
                voice::PoolDelete(m_noiseReducer);
            break;
        case 5:
            m_encProcessor =
                voice::PoolNew<CEncProcessor>(voice::kTagVoip, &m_transforms, m_rate, kFrameMs,
                                              kHopMs, m_broadsideOption, m_fullScale);
            if (m_encProcessor == nullptr || !m_encProcessor->IsValid()) {
                voice::PoolDelete(m_encProcessor);
                return;
            }
            break;
        default:
            break;
    }
    // With no module the settings below are skipped, so a spacing given by SetMicSpacing survives
    // a stay in mode 4. Any module uses it up, even one that takes no spacing: after 30 mm and
    // mode 3, a later mode 0 is built with 21 mm.
    if (!HasModule())
        return;
    // Each new module starts from these settings; the spacing given before applies only to the
    // first module created after it.
    m_spacing = 21.0f;
    // AEC mode, echo option, delay estimation and comfort noise go back to fixed values here, so a
    // caller sets them again once the new module exists. The module option, beamformer option and
    // beam criteria come from members and outlive a module change.
    SetAecModeLocked(0);
    SetModuleOptionLocked(m_moduleOption);
    SetBeamformerOptionLocked(m_beamformerOption);
    SetEchoOptionLocked(0);
    SetDelayEstimationLocked(0);
    SetComfortNoiseLocked(1);
    if (m_encProcessor != nullptr)
        m_encProcessor->SetReferenceMode(1);
    SetBeamCriteriaLocked(m_arrayType == 1 ? m_broadsideCriterion : m_endfireCriterion);
}

// Several switches set between two processing calls end in one decision: turning a feature off and
// on again leaves the running module alone. ENC outranks AEC, AEC outranks beamforming alone, and
// the noise-reduction level counts only when the other three are off.
void CMicArrayEngine::ChooseModeLocked() {
    if (!m_dirty)
        return;
    m_dirty = 0;
    ULONG mode;
    if (m_encEnable)
        mode = 5;
    else if (m_aecEnable)
        mode = m_beamformingEnable ? 0 : 1;
    else if (m_beamformingEnable)
        mode = 2;
    else if (m_noiseReductionLevel)
        mode = 3;
    else
        mode = 4;
    BeginModeChange(mode);
}

void CMicArrayEngine::BeginModeChange(ULONG mode) {
    // A fade-out under way only gets a new target. If that target is the running mode, the module
    // is still alive and the fade turns round from its present weight, without a rebuild or a
    // warm-up.
    if (m_fade == Fade::FadingOut) {
        m_pendingMode = mode;
        if (mode == m_currentMode)
            m_fade = Fade::FadingIn;
        return;
    }
    if (mode == m_currentMode)
        return;
    // At position 0 only unprocessed sound is heard (mode 4, or a module still warming up), so the
    // module can be exchanged at once.
    if (m_fadePosition == 0) {
        m_pendingMode = mode;
        FinishFadeOut();
        return;
    }
    // The fade starts from wherever the position stands: a fade-in stopped at 100 of 192 fades out
    // over 100 samples from weight 100/192.
    m_pendingMode = mode;
    m_fade = Fade::FadingOut;
}

// May run only at fade position 0, since the old module disappears here and a weight above 0 would
// cut its sound off. Mode 4 has nothing to warm up and rests at weight 0.
void CMicArrayEngine::FinishFadeOut() {
    SwitchMode(m_pendingMode);
    m_fadePosition = 0;
    m_warmUp = kWarmUpSamples;
    m_fade = m_currentMode == 4 ? Fade::Steady : Fade::WarmingUp;
}

// Called once per output sample, so that the fade lasts equally long at both rates: 192 steps of 1
// or 64 steps of 3. In Steady the position stays at 0 for mode 4 and at kFadeSamples for the other
// modes.
float CMicArrayEngine::NextWeight(LONG step) {
    switch (m_fade) {
        case Fade::Steady:
            break;
        case Fade::FadingOut:
            m_fadePosition = m_fadePosition > step ? m_fadePosition - step : 0;
            break;
        // The position stays 0 throughout the warm-up, so the module runs unheard; the sample that
        // uses up the count still gets weight 0 and the next one begins the fade-in.
        case Fade::WarmingUp:
            m_warmUp -= step;
            if (m_warmUp <= 0)
                m_fade = Fade::FadingIn;
            break;
        case Fade::FadingIn:
            m_fadePosition += step;
            if (m_fadePosition >= kFadeSamples) {
                m_fadePosition = kFadeSamples;
                m_fade = Fade::Steady;
            }
            break;
    }
    return float(m_fadePosition) / float(kFadeSamples);
}

// The microphones and reference come from the 16 kHz buffers that LoadChunk filled. Output may be
// one of these buffers: ProcessInPlace passes m_right16 and Process passes m_left16, so either
// overwrites that microphone's samples.
void CMicArrayEngine::RunModule(LONG m, float* output) {
    if (m <= 0)
        return;
    if (m_aecArray != nullptr)
        m_aecArray->ProcessBlock(m, output, m_reference16, m_left16, m_right16);
    else if (m_echoCanceller != nullptr)
        m_echoCanceller->ProcessBlock(m, output, m_reference16, m_left16, nullptr);
    else if (m_noiseReducer != nullptr)
        m_noiseReducer->ProcessBlock(m, output, m_left16, nullptr, nullptr);
    else if (m_broadside != nullptr)
        m_broadside->ProcessBlock(m, output, m_left16, m_right16, nullptr);
    else if (m_endfire != nullptr)
        m_endfire->ProcessBlock(m, output, m_left16, m_right16, nullptr);
    else if (m_encProcessor != nullptr)
        m_encProcessor->ProcessBlock(m, output, m_left16, m_right16, nullptr);
}

// Indices 0 and 1 hold the samples carried from the previous chunk, so new ones start at 2. Only
// the left channel of the reference is used, and only when an echo module exists. One phase serves
// all streams, which keeps the microphones and the reference aligned.
void CMicArrayEngine::LoadChunk(const SHORT* chunk, const SHORT* reference, LONG n, LONG m) {
    const BOOLEAN echo = HasEchoModule() && reference != nullptr;
    for (LONG i = 0; i < n; ++i) {
        m_left48[2 + i] = float(chunk[2 * i]);
        m_right48[2 + i] = float(chunk[2 * i + 1]);
        if (echo)
            m_reference48[2 + i] = float(reference[2 * i]);
    }
    // Turns an exact 0 into 1e-12, far above the smallest normal float, while a sample of size 1
    // or more rounds back to itself. Index 0 is decimated only when the phase is 0.
    m_left48[0] += 1e-12f;
    m_right48[0] += 1e-12f;
    if (echo)
        m_reference48[0] += 1e-12f;
    m_decimateLeft.Decimate(m_left48 + m_phase, m_left16, 3 * m);
    m_decimateRight.Decimate(m_right48 + m_phase, m_right16, 3 * m);
    if (echo)
        m_decimateReference.Decimate(m_reference48 + m_phase, m_reference16, 3 * m);
}

void CMicArrayEngine::CarryChunk(LONG n, LONG m) {
    for (float* buffer : {m_left48, m_right48, m_reference48}) {
        // The order matters for n = 1, where buffer[1] is both the source of the first copy and
        // the target of the second.
        buffer[0] = buffer[n];
        buffer[1] = buffer[n + 1];
    }
    // The phase stays within 0 to 2 and equals 2 minus the number of samples not yet decimated.
    // From phase 2, n = 1024 gives m = 341 and uses 1023 samples; the one left over moves to index
    // 1 and the phase becomes 1.
    m_phase += 3 * m - n;
}

NTSTATUS CMicArrayEngine::ProcessInPlace(SHORT* frames, const SHORT* reference, ULONG count) {
    EngineLock lock(&m_lock);
    ChooseModeLocked();
    ULONG done = 0;
    while (done < count) {
        // Checked before each chunk, so a fade-out that ended with the previous chunk or call
        // changes the module before more audio runs. If the new mode is 4, the test below leaves
        // the remaining frames untouched.
        if (m_fade == Fade::FadingOut && m_fadePosition == 0)
            FinishFadeOut();
        // The bypass leaves the frames as they are.
        if (m_currentMode == 4 && m_fade == Fade::Steady)
            break;
        LONG n = LONG(count - done < ULONG(kChunkFrames) ? count - done : kChunkFrames);
        // A fade-out ends on a chunk boundary, where the module can change.
        if (m_fade == Fade::FadingOut && n > m_fadePosition)
            n = m_fadePosition;
        SHORT* chunk = frames + 2 * SIZE_T(done);
        // Counts the whole groups of three between the phase and the end of the n + 2 samples; m
        // can be 0 for a very short chunk, which is then only carried.
        const LONG m = (n - m_phase + 2) / 3;
        LoadChunk(chunk, reference != nullptr ? reference + 2 * SIZE_T(done) : nullptr, n, m);
        // The result replaces the second microphone in m_right16, while m_left16 keeps the first
        // for the left channel.
        RunModule(m, m_right16);
        // The 3m results go back to the places their inputs came from. Below the phase lie
        // finished results of the previous chunk, so the first n samples are all finished; the
        // last two, finished or still raw, are carried. This delays the processed path by two
        // samples.
        m_interpolateLeft.Interpolate(m_left16, m_left48 + m_phase, m);
        m_interpolateRight.Interpolate(m_right16, m_right48 + m_phase, m);
        for (LONG i = 0; i < n; ++i) {
            const float w = NextWeight(1);
            float left = m_left48[i];
            float right = m_right48[i];
            // Both dry values are read before the chunk is overwritten below. At weight 1 the mix
            // is skipped and the processed sample is used as it is.
            if (w < 1.0f) {
                const float dryLeft = float(chunk[2 * i]);
                const float dryRight = float(chunk[2 * i + 1]);
                left = dryLeft + w * (left - dryLeft);
                right = dryRight + w * (right - dryRight);
            }
            chunk[2 * i] = ToSample(left);
            chunk[2 * i + 1] = ToSample(right);
        }
        CarryChunk(n, m);
        done += ULONG(n);
    }
    // Reports at most once per call, and only a changed level, in dB with 16 fractional bits:
    // -20.5 dB gives -1343488. The callback runs with the engine's lock held, so it must not call
    // back into the engine or wait.
    if (m_encProcessor != nullptr) {
        const LONG level = LONG(m_encProcessor->GetOutputLevelDb() * 65536.0f);
        if (m_callback != nullptr && level != m_lastReported) {
            m_callback(level);
            m_lastReported = level;
        }
    }
    return STATUS_SUCCESS;
}

// The byte counts give the available data and room on entry and what was used on return. The loop
// stops when either runs out, so a caller with little output room passes the remaining input
// again.
NTSTATUS CMicArrayEngine::Process(const SHORT* input, const SHORT* reference, ULONG* inBytes,
                                  SHORT* output, ULONG* outBytes) {
    if (inBytes == nullptr || outBytes == nullptr)
        return STATUS_SUCCESS;
    EngineLock lock(&m_lock);
    ChooseModeLocked();
    // A stereo frame of 16-bit samples takes 4 bytes, on the input at 48 kHz and on the output at
    // 16 kHz.
    const ULONG inFrames = *inBytes / 4;
    const ULONG outFrames = *outBytes / 4;
    ULONG consumed = 0;
    ULONG written = 0;
    while (consumed < inFrames && input != nullptr && output != nullptr) {
        if (m_fade == Fade::FadingOut && m_fadePosition == 0)
            FinishFadeOut();
        LONG n =
            LONG(inFrames - consumed < ULONG(kChunkFrames) ? inFrames - consumed : kChunkFrames);
        LONG m = (n - m_phase + 2) / 3;
        LONG capacity = LONG(outFrames - written);
        // Ends the chunk where the fade-out reaches 0, at three fade samples per output sample. A
        // position of 1 or 2, which ProcessInPlace can leave behind, still needs one output sample
        // to get there.
        if (m_fade == Fade::FadingOut && capacity > m_fadePosition / 3)
            capacity = m_fadePosition / 3 > 0 ? m_fadePosition / 3 : 1;
        if (capacity < m) {
            // Takes just the input that completes the allowed outputs and leaves nothing over, so
            // the phase returns to 2. With room for 100 outputs, phase 2 takes 300 frames and
            // phase 0 takes 298, as two samples are already waiting.
            n = 3 * capacity - 2 + m_phase;
            m = capacity;
        }
        // Reached when the output is full: a capacity of 0 gives n = m_phase - 2, which is never
        // positive.
        if (n <= 0)
            break;
        LoadChunk(input + 2 * SIZE_T(consumed),
                  reference != nullptr ? reference + 2 * SIZE_T(consumed) : nullptr, n, m);
        // The module writes its result over m_left16, so the first microphone is saved for the
        // fade. In mode 4 the weight is 0 and this copy is what comes out.
        std::memcpy(m_dry16, m_left16, sizeof(float) * size_t(m));
        RunModule(m, m_left16);
        SHORT* out = output + 2 * SIZE_T(written);
        for (LONG i = 0; i < m; ++i) {
            const float w = NextWeight(3);
            float v = m_left16[i];
            if (w < 1.0f)
                v = m_dry16[i] + w * (v - m_dry16[i]);
            out[2 * i] = out[2 * i + 1] = ToSample(v);
        }
        CarryChunk(n, m);
        consumed += ULONG(n);
        written += ULONG(m);
    }
    *inBytes -= 4 * (inFrames - consumed);
    *outBytes -= 4 * (outFrames - written);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetAecEnable(ULONG value) {
    EngineLock lock(&m_lock);
    m_aecEnable = value;
    m_dirty = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetBeamformingEnable(ULONG value) {
    EngineLock lock(&m_lock);
    m_beamformingEnable = value;
    m_dirty = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetNoiseReductionLevel(ULONG value) {
    EngineLock lock(&m_lock);
    m_noiseReductionLevel = value;
    m_dirty = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetEncEnable(ULONG value) {
    EngineLock lock(&m_lock);
    m_encEnable = value;
    m_dirty = 1;
    return STATUS_SUCCESS;
}

// The value is not stored: it reaches only a beamformer that exists now and is lost at the next
// module change.
NTSTATUS CMicArrayEngine::SetModuleParameter(ULONG value) {
    EngineLock lock(&m_lock);
    CBeamformerBase* beamformers[2];
    const int count = Beamformers(beamformers);
    if (count == 0)
        return STATUS_UNSUCCESSFUL;
    for (int i = 0; i < count; ++i)
        beamformers[i]->SetParameter(value);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetBeamCriteria(ULONG criterion) {
    EngineLock lock(&m_lock);
    return SetBeamCriteriaLocked(criterion);
}

// The criterion is kept even when the call returns STATUS_UNSUCCESSFUL for want of a beam module.
// With array type 1 it is stored for broadside and with type 0 for endfire, where CreateModule
// finds it for the next module.
NTSTATUS CMicArrayEngine::SetBeamCriteriaLocked(ULONG criterion) {
    if (m_arrayType != 0)
        m_broadsideCriterion = criterion;
    else
        m_endfireCriterion = criterion;
    if (!HasBeamModule())
        return STATUS_UNSUCCESSFUL;
    if (m_aecArray != nullptr)
        m_aecArray->SetBeamCriteria(criterion);
    if (m_endfire != nullptr)
        m_endfire->SetBeamCriteria(criterion);
    if (m_broadside != nullptr)
        m_broadside->SetBeamCriteria(criterion);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetBeamformerOption(ULONG value) {
    EngineLock lock(&m_lock);
    return SetBeamformerOptionLocked(value);
}

// Stored first, so a failure status means only that no beamformer could take the value yet;
// CreateModule applies it later.
NTSTATUS CMicArrayEngine::SetBeamformerOptionLocked(ULONG value) {
    m_beamformerOption = value;
    CBeamformerBase* beamformers[2];
    const int count = Beamformers(beamformers);
    if (count == 0)
        return STATUS_UNSUCCESSFUL;
    for (int i = 0; i < count; ++i)
        beamformers[i]->SetCalibration(value);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetModuleOption(ULONG value) {
    EngineLock lock(&m_lock);
    return SetModuleOptionLocked(value);
}

// Switches the input high-pass of whichever module exists, and is kept for later modules.
NTSTATUS CMicArrayEngine::SetModuleOptionLocked(ULONG value) {
    m_moduleOption = value;
    if (!HasModule())
        return STATUS_UNSUCCESSFUL;
    CFrameProcessor* modules[] = {m_aecArray,     m_endfire,       m_broadside,
                                  m_encProcessor, m_echoCanceller, m_noiseReducer};
    for (CFrameProcessor* module : modules)
        if (module != nullptr)
            module->SetInputHighPass(value);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetComfortNoise(ULONG value) {
    EngineLock lock(&m_lock);
    return SetComfortNoiseLocked(value);
}

// Sets the post-filter flag, which the noise reducer and the ENC module are not given; with only
// one of those running the call reports failure.
NTSTATUS CMicArrayEngine::SetComfortNoiseLocked(ULONG value) {
    m_postFilter = value;
    CFrameProcessor* modules[] = {m_aecArray, m_echoCanceller, m_endfire, m_broadside};
    BOOLEAN any = FALSE;
    for (CFrameProcessor* module : modules)
        if (module != nullptr) {
            module->SetPostFilter(value);
            any = TRUE;
        }
    return any ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CMicArrayEngine::SetDelayEstimation(ULONG value) {
    EngineLock lock(&m_lock);
    return SetDelayEstimationLocked(value);
}

NTSTATUS CMicArrayEngine::SetDelayEstimationLocked(ULONG value) {
    if (!HasEchoModule())
        return STATUS_UNSUCCESSFUL;
    if (m_aecArray != nullptr)
        m_aecArray->SetDelayEstimation(value);
    if (m_echoCanceller != nullptr)
        m_echoCanceller->SetDelayEstimation(value);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetEchoOption(ULONG value) {
    EngineLock lock(&m_lock);
    return SetEchoOptionLocked(value);
}

// Reaches only the echo canceller of mode 1; the array canceller of mode 0 makes the call fail.
NTSTATUS CMicArrayEngine::SetEchoOptionLocked(ULONG value) {
    if (m_echoCanceller == nullptr)
        return STATUS_UNSUCCESSFUL;
    m_echoCanceller->SetGainControl(value);
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetAecMode(ULONG mode) {
    EngineLock lock(&m_lock);
    return SetAecModeLocked(mode);
}

// A mode stored before an echo module exists reaches its constructor, but CreateModule then sets
// 0, so the mode is given again after the switch.
NTSTATUS CMicArrayEngine::SetAecModeLocked(ULONG mode) {
    m_aecMode = mode;
    if (!HasEchoModule())
        return STATUS_UNSUCCESSFUL;
    if (m_aecArray != nullptr)
        m_aecArray->SetAecMode(mode);
    if (m_echoCanceller != nullptr)
        m_echoCanceller->SetAecMode(mode);
    return STATUS_SUCCESS;
}

// The lock keeps the module from being freed during the query. The result is also 0.0 when no echo
// module exists.
float CMicArrayEngine::GetEchoDelay() {
    EngineLock lock(&m_lock);
    if (m_echoCanceller != nullptr)
        return m_echoCanceller->EchoDelayMs();
    if (m_aecArray != nullptr)
        return m_aecArray->EchoDelayMs();
    return 0.0f;
}

// Does not mark the engine dirty: a running module stays, and the new type counts when the next
// one is built. SetBeamCriteria follows the new type at once.
NTSTATUS CMicArrayEngine::SetArrayType(ULONG value) {
    EngineLock lock(&m_lock);
    m_arrayType = value;
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetMicSpacing(float millimetres) {
    EngineLock lock(&m_lock);
    m_spacing = millimetres;
    return STATUS_SUCCESS;
}

NTSTATUS CMicArrayEngine::SetArrayOption(ULONG value) {
    EngineLock lock(&m_lock);
    m_arrayOption = value;
    return STATUS_SUCCESS;
}

// Despite its name, the value goes to the constructors of the echo canceller, both beamformers of
// mode 2 and the ENC module; a module already running does not see it.
NTSTATUS CMicArrayEngine::SetBroadsideOption(ULONG value) {
    EngineLock lock(&m_lock);
    m_broadsideOption = value;
    return STATUS_SUCCESS;
}
