// The 16 kHz voice engine side by side with the open peers doing the same job: each subject
// runs on the same generated scene, and prints beside its speed (real-time factor: seconds of
// audio per second of CPU) what it does to the speech (segmental SNR gain on speech frames and
// the noise reduction in pauses, in dB).
//
// Peers, measured through their public interfaces only: the SpeexDSP preprocessor (noise
// suppression) and echo canceller, and the WebRTC audio-processing module's noise suppression and
// echo canceller.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/fft_bench.h"
#include "bench/side_by_side.h"
#include "driver/voice/aec_array.h"
#include "driver/voice/echo_canceller.h"
#include "driver/voice/enc_processor.h"
#include "driver/voice/fir_lanes.h"
#include "driver/voice/frame_processor.h"
#include "driver/voice/mic_array_engine.h"
#include "driver/voice/noise_reducer.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_transforms.h"

namespace {

constexpr ULONG kRate = 16000;
constexpr size_t kSeconds = 6;
constexpr size_t kSamples = kRate * kSeconds;

// Speech at -26 dBFS; white noise at 5 dB SNR on one microphone, and for the two-microphone
// module a far brown-noise source at 5 dB reaching both microphones.
struct Scene {
    std::vector<float> clean;
    std::vector<float> reference;  // the clean speech through the modules' input high-pass
    std::vector<float> noisy;
    std::vector<float> mic1;
    std::vector<float> mic2;
};

const Scene& TheScene() {
    static const Scene scene = [] {
        voicetest::InstallLibraryHooks();
        Scene s;
        s.clean = voicetest::TestSpeech(kSamples, kRate, 1600.0f, nullptr);
        s.reference = s.clean;
        CIirFilter highPass(0, kRate);
        highPass.Filter(s.reference.data(), LONG(kSamples));
        const float noiseRms = 1600.0f * float(std::pow(10.0, -5.0 / 20.0));
        const std::vector<float> white = voicetest::WhiteNoise(kSamples, noiseRms, 31);
        const std::vector<float> far = voicetest::BrownishNoise(kSamples, noiseRms, 32);
        s.noisy.resize(kSamples);
        s.mic1.resize(kSamples);
        s.mic2.resize(kSamples);
        const float* path = EncReferenceResponse(1, kRate);
        for (size_t i = 0; i < kSamples; ++i) {
            s.noisy[i] = s.clean[i] + white[i];
            float viaPath = 0.0f;
            for (size_t k = 0; k < 24 && k <= i; ++k)
                viaPath += path[k] * s.clean[i - k];
            s.mic1[i] = s.clean[i] + (i >= 2 ? far[i - 2] : 0.0f);
            s.mic2[i] = viaPath + far[i];
        }
        return s;
    }();
    return scene;
}

// Quality figures of an output against the scene's speech, the delay found by correlation.
void ReportQuality(benchmark::State& state, const std::vector<float>& input,
                   const std::vector<float>& output, const std::vector<float>& reference) {
    const Scene& s = TheScene();
    const size_t delay = voicetest::BestDelay(reference, output, 2000);
    const size_t skip = kRate * 2;
    const double before = voicetest::SegmentalSnr(reference, input, 0, 320, skip);
    const double after = voicetest::SegmentalSnr(reference, output, delay, 320, skip);
    state.counters["segsnr_gain_dB"] = after - before;
    state.counters["pause_noise_cut_dB"] =
        voicetest::NoiseReductionDb(s.clean, input, output, delay, 320, skip);
    state.counters["delay_samples"] = double(delay);
}

void SetRealTime(benchmark::State& state, size_t samples, ULONG rate) {
    state.counters["realtime_factor"] = benchmark::Counter(
        double(state.iterations()) * double(samples) / double(rate), benchmark::Counter::kIsRate);
}

// Times per run of ours, SpeexDSP's and WebRTC's (in that order) as real-time factors, and our
// speed over each peer's.
void ReportBesidePeers(benchmark::State& state, const std::array<double, 3>& ns) {
    const double audioNs = double(kSamples) / double(kRate) * 1e9;
    state.counters["ours_x_realtime"] = audioNs / ns[0];
    state.counters["speex_x_realtime"] = audioNs / ns[1];
    state.counters["webrtc_x_realtime"] = audioNs / ns[2];
    state.counters["speed_vs_speex"] = ns[1] / ns[0];
    state.counters["speed_vs_webrtc"] = ns[2] / ns[0];
}

void BM_VoiceNoiseReducer16k(benchmark::State& state) {
    const Scene& s = TheScene();
    CVoiceTransforms transforms;
    std::vector<float> out(kSamples);
    {
        CNoiseReducer nr(&transforms, kRate, 32.0f, 16.0f, 0, 32768.0f);
        nr.SetInputHighPass(1);
        nr.ProcessBlock(LONG(kSamples), out.data(), s.noisy.data(), nullptr, nullptr);
        ReportQuality(state, s.noisy, out, s.reference);
    }
    CNoiseReducer nr(&transforms, kRate, 32.0f, 16.0f, 0, 32768.0f);
    nr.SetInputHighPass(1);
    for (auto _ : state) {
        for (size_t i = 0; i < kSamples; i += 256)
            nr.ProcessBlock(256, out.data() + i, s.noisy.data() + i, nullptr, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_VoiceNoiseReducer16k)->Unit(benchmark::kMillisecond);

// The SpeexDSP preprocessor's noise suppression on the noisy scene, whole, from a new state.
void RunSpeexDenoise(std::vector<float>& out) {
    const Scene& s = TheScene();
    const int frame = 256;
    SpeexPreprocessState* st = speex_preprocess_state_init(frame, int(kRate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<spx_int16_t> block(frame);
    for (size_t i = 0; i + frame <= kSamples; i += frame) {
        for (int j = 0; j < frame; ++j)
            block[size_t(j)] = spx_int16_t(std::lround(s.noisy[i + size_t(j)]));
        speex_preprocess_run(st, block.data());
        for (int j = 0; j < frame; ++j)
            out[i + size_t(j)] = block[size_t(j)];
    }
    speex_preprocess_state_destroy(st);
}

void BM_SpeexPreprocessDenoise16k(benchmark::State& state) {
    const Scene& s = TheScene();
    std::vector<float> out(kSamples, 0.0f);
    RunSpeexDenoise(out);
    ReportQuality(state, s.noisy, out, s.clean);
    for (auto _ : state) {
        RunSpeexDenoise(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_SpeexPreprocessDenoise16k)->Unit(benchmark::kMillisecond);

// The WebRTC module's noise suppression (high) on the noisy scene, whole, from a new module.
void RunWebrtcNoiseSuppression(std::vector<float>& out) {
    const Scene& s = TheScene();
    const size_t frame = kRate / 100;
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    webrtc::AudioFrame audio;
    audio.sample_rate_hz_ = int(kRate);
    audio.num_channels_ = 1;
    audio.samples_per_channel_ = frame;
    for (size_t i = 0; i + frame <= kSamples; i += frame) {
        for (size_t j = 0; j < frame; ++j)
            audio.data_[j] = int16_t(std::lround(s.noisy[i + j]));
        apm->ProcessStream(&audio);
        for (size_t j = 0; j < frame; ++j)
            out[i + j] = audio.data_[j];
    }
}

void BM_WebrtcNoiseSuppression16k(benchmark::State& state) {
    const Scene& s = TheScene();
    std::vector<float> out(kSamples, 0.0f);
    RunWebrtcNoiseSuppression(out);
    ReportQuality(state, s.noisy, out, s.clean);
    for (auto _ : state) {
        RunWebrtcNoiseSuppression(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_WebrtcNoiseSuppression16k)->Unit(benchmark::kMillisecond);

// Our two-microphone ENC on the scene's microphones in 16 ms blocks, whole, from a new module.
void RunOurEnc(CVoiceTransforms& transforms, std::vector<float>& out) {
    const Scene& s = TheScene();
    CEncProcessor enc(&transforms, kRate, 32.0f, 16.0f, 0, 32768.0f);
    enc.SetReferenceMode(1);
    for (size_t i = 0; i < kSamples; i += 256)
        enc.ProcessBlock(256, out.data() + i, s.mic1.data() + i, s.mic2.data() + i, nullptr);
}

void BM_VoiceEnc16k(benchmark::State& state) {
    const Scene& s = TheScene();
    CVoiceTransforms transforms;
    std::vector<float> out(kSamples);
    RunOurEnc(transforms, out);
    ReportQuality(state, s.mic1, out, s.reference);
    CEncProcessor enc(&transforms, kRate, 32.0f, 16.0f, 0, 32768.0f);
    enc.SetReferenceMode(1);
    for (auto _ : state) {
        for (size_t i = 0; i < kSamples; i += 256)
            enc.ProcessBlock(256, out.data() + i, s.mic1.data() + i, s.mic2.data() + i, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_VoiceEnc16k)->Unit(benchmark::kMillisecond);

// Our ENC and the two single-microphone noise suppressors by turns, each on six seconds of the
// scene from a new state: the real-time factor of each and our speed over each peer's (the goal
// is at least 1 against the slower peer). Ours runs its transforms on each vector tier the
// processor has (the argument: floats a vector holds).
void BM_VoiceEncBesidePeers16k(benchmark::State& state) {
    const fft_bench::Tier tier(state.range(0));
    if (!tier.Use(state, state.range(0)))
        return;
    CVoiceTransforms transforms;
    std::vector<float> ours(kSamples), speex(kSamples), webrtc(kSamples);
    const auto ns = RunByTurns(
        state, [&] { RunOurEnc(transforms, ours); }, [&] { RunSpeexDenoise(speex); },
        [&] { RunWebrtcNoiseSuppression(webrtc); });
    ReportBesidePeers(state, ns);
}
BENCHMARK(BM_VoiceEncBesidePeers16k)
    ->ArgsProduct({fft_bench::kTierWidths})
    ->Unit(benchmark::kMillisecond);

// The whole engine at the capture rate, in the driver's 2 ms blocks (96 frames at 48 kHz):
// conversion to 16 kHz, the module of the mode, conversion back.
void BM_VoiceEngineMode48k(benchmark::State& state) {
    const Scene& s = TheScene();
    IMicArrayEngine* engine = nullptr;
    CreateMicArrayEngine(&engine, nullptr);
    const ULONG mode = ULONG(state.range(0));
    engine->SetNoiseReductionLevel(mode == 3 ? 1 : 0);
    engine->SetEncEnable(mode == 5 ? 1 : 0);
    engine->SetAecEnable(mode == 0 || mode == 1 ? 1 : 0);
    engine->SetBeamformingEnable(mode == 0 || mode == 2 ? 1 : 0);
    // One second of 48 kHz capture, the scene's microphones repeated three times per sample.
    std::vector<SHORT> frames(2 * 48000);
    for (size_t i = 0; i < 48000; ++i) {
        frames[2 * i] = SHORT(std::lround(s.mic1[i / 3]));
        frames[2 * i + 1] = SHORT(std::lround(s.mic2[i / 3]));
    }
    std::vector<SHORT> work = frames;
    for (auto _ : state) {
        work = frames;
        for (size_t i = 0; i < 48000; i += 96)
            engine->ProcessInPlace(work.data() + 2 * i, frames.data() + 2 * i, 96);
        benchmark::DoNotOptimize(work.data());
    }
    SetRealTime(state, 48000, 48000);
    engine->Release();
}
BENCHMARK(BM_VoiceEngineMode48k)
    ->Arg(4)
    ->Arg(3)
    ->Arg(5)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Echo cancellation: far-end speech through a 15 ms echo path after 5 ms of delay, the near end
// silent; ERLE (microphone power over output power) over the last three seconds, after the
// filters have converged.
namespace {

struct EchoScene {
    std::vector<float> far;
    std::vector<float> mic;
};

const EchoScene& TheEchoScene() {
    static const EchoScene scene = [] {
        voicetest::InstallLibraryHooks();
        EchoScene s;
        s.far = voicetest::TestSpeech(kSamples, kRate, 4000.0f, nullptr);
        s.mic = voicetest::Convolve(s.far, voicetest::EchoPath(80, 240, 0.5f, 46));
        const std::vector<float> floor = voicetest::WhiteNoise(kSamples, 3.0f, 49);
        for (size_t i = 0; i < kSamples; ++i)
            s.mic[i] += floor[i];
        return s;
    }();
    return scene;
}

void ReportErle(benchmark::State& state, const std::vector<float>& out) {
    const EchoScene& s = TheEchoScene();
    state.counters["erle_dB"] = voicetest::Erle(s.mic, out, kSamples - 3 * kRate, kSamples);
}

// Our echo canceller on the echo scene in 16 ms blocks, whole, from a new canceller.
void RunOurEcho(CVoiceTransforms& transforms, std::vector<float>& out) {
    const EchoScene& s = TheEchoScene();
    CEchoCanceller canceller(&transforms, 0, kRate, 32.0f, 16.0f, 32.0f, 0, 32768.0f);
    for (size_t i = 0; i < kSamples; i += 256)
        canceller.ProcessBlock(256, out.data() + i, s.far.data() + i, s.mic.data() + i, nullptr);
}

void BM_VoiceEchoCanceller16k(benchmark::State& state) {
    CVoiceTransforms transforms;
    std::vector<float> out(kSamples);
    RunOurEcho(transforms, out);
    ReportErle(state, out);
    for (auto _ : state) {
        RunOurEcho(transforms, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_VoiceEchoCanceller16k)->Unit(benchmark::kMillisecond);

// Both microphones carry the echo; the array canceller runs two cancellers and the beamformer.
void BM_VoiceAecArray16k(benchmark::State& state) {
    const EchoScene& s = TheEchoScene();
    CVoiceTransforms transforms;
    std::vector<float> out(kSamples);
    const ULONG endfire = ULONG(state.range(0));
    auto run = [&] {
        CAecArray array(&transforms, endfire, 0, kRate, 32.0f, 16.0f, 32.0f, 21.0f, 0, 32768.0f);
        for (size_t i = 0; i < kSamples; i += 256)
            array.ProcessBlock(256, out.data() + i, s.far.data() + i, s.mic.data() + i,
                               s.mic.data() + i);
    };
    run();
    ReportErle(state, out);
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_VoiceAecArray16k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// SpeexDSP's echo canceller (256-sample frames, a 512-tap filter) on the echo scene, whole.
void RunSpeexEcho(std::vector<float>& out) {
    const EchoScene& s = TheEchoScene();
    const int frame = 256;
    SpeexEchoState* st = speex_echo_state_init(frame, 512);
    int rate = int(kRate);
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<spx_int16_t> rec(frame), play(frame), result(frame);
    for (size_t i = 0; i + frame <= kSamples; i += frame) {
        for (int j = 0; j < frame; ++j) {
            rec[size_t(j)] = spx_int16_t(std::lround(s.mic[i + size_t(j)]));
            play[size_t(j)] = spx_int16_t(std::lround(s.far[i + size_t(j)]));
        }
        speex_echo_cancellation(st, rec.data(), play.data(), result.data());
        for (int j = 0; j < frame; ++j)
            out[i + size_t(j)] = result[size_t(j)];
    }
    speex_echo_state_destroy(st);
}

void BM_SpeexEchoCanceller16k(benchmark::State& state) {
    std::vector<float> out(kSamples, 0.0f);
    RunSpeexEcho(out);
    ReportErle(state, out);
    for (auto _ : state) {
        RunSpeexEcho(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_SpeexEchoCanceller16k)->Unit(benchmark::kMillisecond);

// The WebRTC module's echo canceller (10 ms frames, no stream delay) on the echo scene, whole.
void RunWebrtcEcho(std::vector<float>& out) {
    const EchoScene& s = TheEchoScene();
    const size_t frame = kRate / 100;
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    webrtc::AudioFrame near;
    webrtc::AudioFrame farFrame;
    for (webrtc::AudioFrame* f : {&near, &farFrame}) {
        f->sample_rate_hz_ = int(kRate);
        f->num_channels_ = 1;
        f->samples_per_channel_ = frame;
    }
    for (size_t i = 0; i + frame <= kSamples; i += frame) {
        for (size_t j = 0; j < frame; ++j) {
            farFrame.data_[j] = int16_t(std::lround(s.far[i + j]));
            near.data_[j] = int16_t(std::lround(s.mic[i + j]));
        }
        apm->AnalyzeReverseStream(&farFrame);
        apm->set_stream_delay_ms(0);
        apm->ProcessStream(&near);
        for (size_t j = 0; j < frame; ++j)
            out[i + j] = near.data_[j];
    }
}

void BM_WebrtcEchoCanceller16k(benchmark::State& state) {
    std::vector<float> out(kSamples, 0.0f);
    RunWebrtcEcho(out);
    ReportErle(state, out);
    for (auto _ : state) {
        RunWebrtcEcho(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state, kSamples, kRate);
}
BENCHMARK(BM_WebrtcEchoCanceller16k)->Unit(benchmark::kMillisecond);

// Our echo canceller and the two peers by turns, each on six seconds of the echo scene from a
// new state: the real-time factor of each, our speed over each peer's (the goal is at least 1
// against both) and the echo reduction each reached.
void BM_VoiceEchoCancellerBesidePeers16k(benchmark::State& state) {
    CVoiceTransforms transforms;
    std::vector<float> ours(kSamples), speex(kSamples), webrtc(kSamples);
    const auto ns = RunByTurns(
        state, [&] { RunOurEcho(transforms, ours); }, [&] { RunSpeexEcho(speex); },
        [&] { RunWebrtcEcho(webrtc); });
    ReportBesidePeers(state, ns);
    const EchoScene& s = TheEchoScene();
    state.counters["ours_erle_dB"] = voicetest::Erle(s.mic, ours, kSamples - 3 * kRate, kSamples);
    state.counters["speex_erle_dB"] = voicetest::Erle(s.mic, speex, kSamples - 3 * kRate, kSamples);
    state.counters["webrtc_erle_dB"] =
        voicetest::Erle(s.mic, webrtc, kSamples - 3 * kRate, kSamples);
}
BENCHMARK(BM_VoiceEchoCancellerBesidePeers16k)->Unit(benchmark::kMillisecond);

}  // namespace

// One sample of the adaptive FIR (512 taps): the new sample pushed, the prior output, an update
// and the line advanced, at each vector width the processor has (1 = the plain loops).
namespace {

void BM_AdaptiveFirSample(benchmark::State& state) {
    const size_t previous = voice::LimitFirVectorWidth(size_t(state.range(0)));
    const EchoScene& s = TheEchoScene();
    CAdaptiveFir fir(512);
    size_t i = 0;
    float sum = 0.0f;
    for (auto _ : state) {
        fir.Push(s.far[i]);
        const float y = fir.Output();
        sum += fir.Adapt(1e-9f * (s.mic[i] - y));
        fir.Advance();
        i = i + 1 < kSamples ? i + 1 : 0;
    }
    benchmark::DoNotOptimize(sum);
    voice::LimitFirVectorWidth(previous);
}
BENCHMARK(BM_AdaptiveFirSample)->Arg(16)->Arg(8)->Arg(4)->Arg(1);

}  // namespace
