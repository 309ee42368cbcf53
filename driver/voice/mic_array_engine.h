// The capture-side voice engine of a headset with two microphones. It takes 16-bit stereo
// frames at 48 kHz (left = first microphone, right = second) and, for echo cancellation, a
// 16-bit stereo far-end reference, converts them to 16 kHz, runs one processing module chosen
// from four feature switches, and converts the result back:
//
//   mode 0  echo cancellation with beamforming     AEC on, ENC off, beamforming on
//   mode 1  echo cancellation                      AEC on, ENC off, beamforming off
//   mode 2  beamformer (broadside for array 1)     AEC off, ENC off, beamforming on
//   mode 3  single-microphone noise reduction      all off but a noise-reduction level
//   mode 4  none: the frames pass unchanged        all off (the mode after creation)
//   mode 5  environmental noise cancellation       ENC on, whatever the others
//
// After processing, the left channel carries the first microphone after the 48-16-48 kHz round
// trip and the right channel the module's result.
//
// A feature switch only marks the engine dirty; the module changes inside the next processing
// call. Setters and processing are serialised by the engine's spin lock, so a switch from the
// control path can never reach a module that processing is freeing. A module change fades the
// old result out to the unprocessed microphones (4 ms), lets the new module fill its frames
// while the microphones pass, and fades its result in, so switching never clicks; the bypass
// of mode 4 stays a plain copy.
#pragma once

#include "driver/voice/voice_resampler.h"
#include "driver/voice/voice_transforms.h"
#include "platform/kernel/sync.h"

class CNoiseReducer;
class CEncProcessor;
class CAecArray;
class CEchoCanceller;
class CEndfireBeamformer;
class CBroadsideBeamformer;
class CBeamformerBase;

using MicArrayCallback = NTSTATUS (*)(LONG value);

// The engine's interface, in its table order. The base implementation fails every operation
// with STATUS_UNSUCCESSFUL (the echo-delay query gives 0.0); the engine overrides them all.
class IMicArrayEngine {
public:
    virtual ~IMicArrayEngine() = default;
    virtual NTSTATUS Process(const SHORT* input, const SHORT* reference, ULONG* inBytes,
                             SHORT* output, ULONG* outBytes) {
        return STATUS_UNSUCCESSFUL;
    }
    virtual NTSTATUS SetAecEnable(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetBeamformingEnable(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetNoiseReductionLevel(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetEncEnable(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetModuleParameter(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetBeamCriteria(ULONG criterion) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetBeamformerOption(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetModuleOption(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetComfortNoise(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetDelayEstimation(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetEchoOption(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetAecMode(ULONG mode) { return STATUS_UNSUCCESSFUL; }
    virtual float GetEchoDelay() { return 0.0f; }
    virtual NTSTATUS SetArrayType(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetMicSpacing(float millimetres) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetArrayOption(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS SetBroadsideOption(ULONG value) { return STATUS_UNSUCCESSFUL; }
    virtual NTSTATUS ProcessInPlace(SHORT* frames, const SHORT* reference, ULONG count) {
        return STATUS_UNSUCCESSFUL;
    }
    virtual NTSTATUS Release() { return STATUS_UNSUCCESSFUL; }
};

// Allocates and constructs an engine at 16000 Hz; STATUS_NOT_SUPPORTED (out untouched) when
// it cannot be allocated.
NTSTATUS CreateMicArrayEngine(IMicArrayEngine** engine, MicArrayCallback callback);

class CMicArrayEngine : public IMicArrayEngine {
public:
    static constexpr LONG kChunkFrames = 1024;
    static constexpr LONG kFadeSamples = 192;     // 4 ms at 48 kHz
    static constexpr LONG kWarmUpSamples = 2304;  // 48 ms at 48 kHz: three hops

    CMicArrayEngine(ULONG rate, MicArrayCallback callback);
    ~CMicArrayEngine() override;

    NTSTATUS Process(const SHORT* input, const SHORT* reference, ULONG* inBytes, SHORT* output,
                     ULONG* outBytes) override;
    NTSTATUS SetAecEnable(ULONG value) override;
    NTSTATUS SetBeamformingEnable(ULONG value) override;
    NTSTATUS SetNoiseReductionLevel(ULONG value) override;
    NTSTATUS SetEncEnable(ULONG value) override;
    NTSTATUS SetModuleParameter(ULONG value) override;
    NTSTATUS SetBeamCriteria(ULONG criterion) override;
    NTSTATUS SetBeamformerOption(ULONG value) override;
    NTSTATUS SetModuleOption(ULONG value) override;
    NTSTATUS SetComfortNoise(ULONG value) override;
    NTSTATUS SetDelayEstimation(ULONG value) override;
    NTSTATUS SetEchoOption(ULONG value) override;
    NTSTATUS SetAecMode(ULONG mode) override;
    float GetEchoDelay() override;
    NTSTATUS SetArrayType(ULONG value) override;
    NTSTATUS SetMicSpacing(float millimetres) override;
    NTSTATUS SetArrayOption(ULONG value) override;
    NTSTATUS SetBroadsideOption(ULONG value) override;
    NTSTATUS ProcessInPlace(SHORT* frames, const SHORT* reference, ULONG count) override;
    NTSTATUS Release() override;

    // Inspection for tests and tools.
    ULONG CurrentMode() const { return m_currentMode; }
    BOOLEAN HasModule() const;
    LONG Phase() const { return m_phase; }
    float MicSpacing() const { return m_spacing; }
    ULONG BroadsideCriterion() const { return m_broadsideCriterion; }
    ULONG EndfireCriterion() const { return m_endfireCriterion; }
    CVoiceTransforms& Transforms() { return m_transforms; }

private:
    enum class Fade { Steady, FadingOut, WarmingUp, FadingIn };

    // The ...Locked operations run with the engine's lock held.
    void ChooseModeLocked();
    void SwitchMode(ULONG mode);
    void CreateModule(ULONG mode);
    void DestroyModules();
    void BeginModeChange(ULONG mode);
    // Starts a module change whose fade-out has ended.
    void FinishFadeOut();
    // Mixing weight of the processed result for the next output sample at the given step (3 for
    // a 16 kHz output sample, 1 for a 48 kHz one), advancing the fade.
    float NextWeight(LONG step);
    BOOLEAN HasEchoModule() const;
    BOOLEAN HasBeamModule() const;
    // Every beamformer that exists, the one inside the array canceller included (up to two).
    int Beamformers(CBeamformerBase** out) const;
    // Converts n frames into the 48 kHz buffers after the carried samples and decimates 3m of
    // them from the phase on.
    void LoadChunk(const SHORT* chunk, const SHORT* reference, LONG n, LONG m);
    // Carries the last two 48 kHz samples to the front and moves the phase.
    void CarryChunk(LONG n, LONG m);
    // Runs the module over m samples of the 16 kHz buffers into output.
    void RunModule(LONG m, float* output);

    NTSTATUS SetModuleOptionLocked(ULONG value);
    NTSTATUS SetBeamformerOptionLocked(ULONG value);
    NTSTATUS SetComfortNoiseLocked(ULONG value);
    NTSTATUS SetDelayEstimationLocked(ULONG value);
    NTSTATUS SetEchoOptionLocked(ULONG value);
    NTSTATUS SetAecModeLocked(ULONG mode);
    NTSTATUS SetBeamCriteriaLocked(ULONG criterion);

    MicArrayCallback m_callback;
    ULONG m_arrayType = 1;
    ULONG m_arrayOption = 0;
    ULONG m_broadsideOption = 0;
    CAecArray* m_aecArray = nullptr;
    CEndfireBeamformer* m_endfire = nullptr;
    CBroadsideBeamformer* m_broadside = nullptr;
    CEncProcessor* m_encProcessor = nullptr;
    CEchoCanceller* m_echoCanceller = nullptr;
    CNoiseReducer* m_noiseReducer = nullptr;
    ULONG m_rate;
    float m_fullScale = 32768.0f;
    ULONG m_aecMode = 0;
    ULONG m_currentMode = 4;
    // The microphones' spacing in mm for the next module; 21 mm until the device says otherwise.
    float m_spacing = 21.0f;
    ULONG m_moduleOption = 1;
    ULONG m_beamformerOption = 1;
    ULONG m_broadsideCriterion = 0;
    ULONG m_endfireCriterion = 0;
    ULONG m_postFilter = 1;
    ULONG m_aecEnable = 0;
    ULONG m_beamformingEnable = 0;
    ULONG m_noiseReductionLevel = 0;
    ULONG m_encEnable = 0;
    ULONG m_dirty = 0;
    float m_left48[kChunkFrames + 2] = {};
    float m_right48[kChunkFrames + 2] = {};
    float m_reference48[kChunkFrames + 2] = {};
    LONG m_phase = 2;
    float m_left16[kChunkFrames / 3 + 2] = {};
    float m_right16[kChunkFrames / 3 + 2] = {};
    float m_reference16[kChunkFrames / 3 + 2] = {};
    float m_dry16[kChunkFrames / 3 + 2] = {};
    CVoiceResampler m_interpolateLeft;
    CVoiceResampler m_interpolateRight;
    CVoiceResampler m_decimateLeft;
    CVoiceResampler m_decimateRight;
    CVoiceResampler m_decimateReference;
    CVoiceTransforms m_transforms;
    KSPIN_LOCK m_lock = 0;
    Fade m_fade = Fade::Steady;
    LONG m_fadePosition = 0;  // 0 (unprocessed) ... kFadeSamples (processed), 48 kHz samples
    LONG m_warmUp = 0;
    ULONG m_pendingMode = 4;
    // The last level reported through the callback, per engine (a level shared by every
    // engine would keep later engines from ever reporting).
    LONG m_lastReported = -1;
};
