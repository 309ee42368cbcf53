// The spatial stages, each per 128-frame call at 48 kHz (the render tick's block), reported as
// times faster than real time; and the render block of an engine with eight-channel streams
// playing and every spatial and enhancement stage of its layout on: 7.1 speakers (virtual
// speakers, bass management with compensation), stereo speakers (eight-channel speaker
// virtualiser or the HRTF convolver) and headphones (eight-channel headphone virtualiser or the
// HRTF convolver on the coefficient file the build designs).
#include <benchmark/benchmark.h>

#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include "bench/engine_fixture.h"
#include "driver/effects/spatial/allpass_crossover.h"
#include "driver/effects/spatial/bass_manager.h"
#include "driver/effects/spatial/headphone_virtualizer.h"
#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/speaker_panner.h"
#include "driver/effects/spatial/speaker_virtualizer.h"
#include "driver/effects/spatial/vantor_headphone_v2.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/testing/engine_doubles.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/testing/scratch_root.h"

namespace {

using Words = DspParameterBlock;
constexpr ULONG kFrames = 128;
constexpr double kBlockSeconds = 128.0 / 48000.0;

void RealTime(benchmark::State& state) {
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}

// Eight channels of noise, copied into the working block before every call.
struct EightChannels {
    EightChannels() {
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 3000.0f);
        for (auto& channel : source) {
            for (float& s : channel)
                s = normal(rng);
        }
        for (ULONG c = 0; c < 8; ++c)
            pointers[c] = work[c];
    }
    void Refill() {
        for (ULONG c = 0; c < 8; ++c)
            std::copy(source[c], source[c] + kFrames, work[c]);
    }
    // Runs `process` on the block refilled, once an iteration; then the rate against real time.
    template <class Process>
    void Run(benchmark::State& state, Process process) {
        for (auto _ : state) {
            Refill();
            process();
            benchmark::DoNotOptimize(work);
        }
        RealTime(state);
    }
    float source[8][kFrames];
    float work[8][kFrames];
    float* pointers[8];
};

void BM_SpeakerPanner71(benchmark::State& state) {
    CSpeakerPanner panner(8, SpeakerCode::k71);
    if (panner.Init() == 0) {
        state.SkipWithError("no memory");
        return;
    }
    const float angles[8] = {-30, 30, -110, 110, 0, -150, 150, 0};
    for (ULONG s = 0; s < 8; ++s)
        panner.SetChannelAngle(s, angles[s], 0.9f);
    EightChannels block;
    block.Run(state, [&] { panner.Process(block.pointers, kFrames); });
    panner.FreeBuffers();
}
BENCHMARK(BM_SpeakerPanner71);

// The splitters of 7.1's eight channels, one after another (lanes:0) or side by side.
void BM_AllpassCrossover8(benchmark::State& state) {
    std::vector<CAllpassCrossover> crossovers(8, CAllpassCrossover(100.0f, 48000.0f));
    EightChannels block;
    float high[8][kFrames];
    float low[8][kFrames];
    CAllpassCrossover* pointers[8];
    const float* inputs[8];
    float* highs[8];
    float* lows[8];
    for (ULONG c = 0; c < 8; ++c) {
        pointers[c] = &crossovers[c];
        inputs[c] = block.source[c];
        highs[c] = high[c];
        lows[c] = low[c];
    }
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (ULONG c = 0; c < 8; ++c)
                crossovers[c].Process(inputs[c], highs[c], lows[c], kFrames);
        } else {
            CAllpassCrossover::ProcessChannels(pointers, inputs, highs, lows, 8, kFrames);
        }
        benchmark::DoNotOptimize(high);
        benchmark::DoNotOptimize(low);
    }
    RealTime(state);
}
BENCHMARK(BM_AllpassCrossover8)->ArgName("lanes")->Arg(0)->Arg(1);

void BM_BassManager71(benchmark::State& state) {
    CTestEngineContext context(48000, 8, SpeakerCode::k71);
    DspParameterBlock* p = context.GetParameterBlock();
    p->PutWord(Words::kBassManagement, 1);
    p->PutWord(Words::kSpeakerCompensation, state.range(0));
    for (ULONG i = 0; i < 8; ++i) {
        p->PutWord(Words::kSpeakerSize0 + i, 0);
        // Speakers a little off their places: the re-pan path, the costliest.
        p->PutFloat(Words::kSpeakerX0 + i, i % 2 == 0 ? -1.0f - 0.1f * i : 1.0f + 0.1f * i);
        p->PutFloat(Words::kSpeakerZ0 + i, i < 2 || i == 4 ? 2.0f : -0.5f);
    }
    p->SetMark(Words::kBassMark, 0x7F);
    CBassManager manager(p, 7, 1, 100.0f, 48000.0f, 0, 0, 1);
    if (manager.Init() == 0) {
        state.SkipWithError("no memory");
        return;
    }
    EightChannels block;
    block.Run(state, [&] { manager.Process(block.pointers, kFrames); });
}
BENCHMARK(BM_BassManager71)->ArgName("compensation")->Arg(0)->Arg(1);

void BM_SpeakerVirtualizer(benchmark::State& state) {
    CTestEngineContext context(48000, 8, SpeakerCode::kStereo);
    DspParameterBlock* p = context.GetParameterBlock();
    p->PutWord(Words::kSpeakerCentreOn, 1);
    p->PutFloat(Words::kSpeakerCentreLevel, 0.5f);
    p->PutWord(Words::kSpeakerBassOn, 1);
    p->PutFloat(Words::kSpeakerBassLevel, 0.5f);
    auto* virtualizer = new CSpeakerVirtualizer(&context);
    virtualizer->Reset();
    EightChannels block;
    block.Run(state, [&] { virtualizer->Process(block.pointers, block.pointers, kFrames); });
    delete virtualizer;
}
BENCHMARK(BM_SpeakerVirtualizer);

void BM_HeadphoneVirtualizer(benchmark::State& state) {
    ippSetMemoryHooks(&kIppMemoryHooks);
    CTestEngineContext context(48000, 8, SpeakerCode::kHeadphones);
    DspParameterBlock* p = context.GetParameterBlock();
    p->PutWord(Words::kHeadphoneCentreOn, 1);
    p->PutFloat(Words::kHeadphoneCentreLevel, 0.5f);
    p->PutWord(Words::kHeadphoneBassOn, 1);
    p->PutFloat(Words::kHeadphoneBassLevel, 0.5f);
    auto* virtualizer = new CHeadphoneVirtualizer(&context);
    if (virtualizer->Init() == 0) {
        delete virtualizer;
        state.SkipWithError("no transform plan");
        return;
    }
    virtualizer->Reset();
    EightChannels block;
    block.Run(state, [&] { virtualizer->Process(block.pointers, block.pointers, kFrames); });
    delete virtualizer;
}
BENCHMARK(BM_HeadphoneVirtualizer);

void BM_VantorHeadphoneV2(benchmark::State& state) {
    auto* virtualizer = new CVantorHeadphoneV2;
    virtualizer->Init();
    virtualizer->Set(48000, 7);
    EightChannels block;
    block.Run(state, [&] { virtualizer->UpdateParams(block.pointers, block.pointers, kFrames); });
    delete virtualizer;
}
BENCHMARK(BM_VantorHeadphoneV2);

// The HRTF convolver on headphones with every source filter and twelve late partitions in
// every bin, the most it computes. The coded values are all zero (a header-only record reads
// zeros past its end), which costs the same as any others.
void BM_HrtfConvolver(benchmark::State& state) {
    ippSetMemoryHooks(&kIppMemoryHooks);
    std::vector<UCHAR> record(71, 0);
    record[0] = 2;
    record[1] = 71;
    record[9] = 1;      // room 1
    record[10] = 0;     // 48 kHz
    record[11] = 0x1F;  // late filters and every source
    record[12] = 12;
    record[13] = 13;
    for (ULONG p = 0; p < 12; ++p)
        record[24 + 2 * p + 1] = 1;  // 256 bins from each end: twelve partitions everywhere
    HrtfRecord records[CHrtfConvolver::kRecords];
    for (HrtfRecord& r : records)
        r = {record.data(), static_cast<ULONG>(record.size())};
    CTestEngineContext context(48000, 8, SpeakerCode::kHeadphones);
    context.GetParameterBlock()->PutWord(Words::kVantorHeadphoneOn, 1);
    auto* convolver =
        new CHrtfConvolver(records, CHrtfConvolver::kRecords, context.GetParameterBlock());
    if (convolver->InitFft() == 0 || convolver->LoadFilters() == 0) {
        delete convolver;
        state.SkipWithError("no filters");
        return;
    }
    convolver->SetRoom(1, 48000);
    EightChannels block;
    block.Run(state, [&] { convolver->Process(block.pointers, block.pointers, kFrames); });
    delete convolver;
}
BENCHMARK(BM_HrtfConvolver);

void BM_Room(benchmark::State& state) {
    ippSetMemoryHooks(&kIppMemoryHooks);
    auto* room = new CSfxRoom;
    WAVEFORMATEX format = CSfxRoom::EngineFormat(48000);
    if (room->SetFormat(&format) != 1) {
        delete room;
        state.SkipWithError("no room engine");
        return;
    }
    room->SetEnable(1);
    room->SetSpeakerMode(state.range(0));
    room->SetSpeakerRoom(0);  // the large room, the longest tail
    room->SetHeadphoneRoom(0);
    EightChannels block;
    block.Run(state, [&] { room->Process(block.pointers, kFrames); });
    delete room;
}
BENCHMARK(BM_Room)->ArgName("speakers")->Arg(0)->Arg(1);

// An engine at 48 kHz with eight 7.1 streams playing, the equaliser, smart volume and virtual
// bass on, and the spatial stages of the layout switched on.
struct PlayingEngine : bench::BenchEngine {
    // virtualizers: switch on the eight-channel virtualiser of a stereo layout.
    explicit PlayingEngine(ULONG code, bool virtualizers = true) : BenchEngine(48000, code) {
        if (!ok)
            return;
        Play(8, PcmFormat(8, 48000, 16), bench::NoiseBytes(4800 * 16, 9));
        if (!ok)
            return;
        CWdmDriverContext* impl = Impl();
        impl->EnableEq(1);
        for (ULONG band = 0; band < 10; ++band)
            impl->SetBandGain(band, static_cast<LONG>(band % 3) * 3 * 65536);
        impl->SetSmartVolume(1);
        impl->SetVirtualBassEnable(1);
        if (code == SpeakerCode::k71) {
            impl->Enable3D(1);
            for (LONG s = 0; s < 8; ++s)
                impl->SetSpeakerPosition(s, 0.3f * float(s - 4), 0.0f, s < 4 ? 1.5f : -1.0f);
            impl->SetBassManagement(1, 0);
            impl->SetSpeakerCompensation(1);
            for (ULONG s = 0; s < 8; ++s) {
                impl->SetSpeakerSize(s, 0);
                impl->SetSpeakerLocation(s, 0.3f * float(s) - 1.0f, s < 4 ? 2.0f : -1.5f);
            }
        } else if (!virtualizers) {
            return;
        } else if (code == SpeakerCode::kHeadphones) {
            impl->EnableHeadphoneVirtualizer(1);
            impl->EnableHeadphoneCentre(1);
            impl->SetHeadphoneCentreLevel(0.5f);
            impl->EnableHeadphoneBass(1);
            impl->SetHeadphoneBassLevel(0.5f);
        } else {
            impl->EnableSpeakerVirtualizer(1);
            impl->EnableSpeakerCentre(1);
            impl->SetSpeakerCentreLevel(0.5f);
            impl->EnableSpeakerBass(1);
            impl->SetSpeakerBassLevel(0.5f);
        }
    }
};

void BM_RenderBlockSpatialChain(benchmark::State& state) {
    PlayingEngine playing(static_cast<ULONG>(state.range(0)));
    if (!playing.ok) {
        state.SkipWithError("engine did not open");
        return;
    }
    // The stages made on first use and the hand-overs pass before timing starts.
    playing.Settle(20);
    for (auto _ : state)
        playing.Impl()->RenderBlock();
    RealTime(state);
}
BENCHMARK(BM_RenderBlockSpatialChain)
    ->ArgName("code")
    ->Arg(SpeakerCode::k71)
    ->Arg(SpeakerCode::kStereo)
    ->Arg(SpeakerCode::kHeadphones);

// The filter-coefficient file the build designs, where an engine made while this lives finds it.
struct CoefficientFileRoot {
    CoefficientFileRoot() {
        std::ostringstream bytes;
        bytes << std::ifstream(COEFFICIENT_FILE, std::ios::binary).rdbuf();
        root.WriteBytes("C/Windows/System32/QziFltr.dll", bytes.str());
    }
    ptest::ScratchMachineRoot root{"bench-hrtf"};
};

// The same chain with the HRTF convolver in place of the eight-channel virtualisers: headphones
// and stereo speakers, in room 1 (early reflections and a tail) and in the bare room 5.
struct ConvolvingEngine : CoefficientFileRoot, PlayingEngine {
    ConvolvingEngine(ULONG code, ULONG room) : PlayingEngine(code, false) {
        if (!ok)
            return;
        CWdmDriverContext* impl = Impl();
        if (code == SpeakerCode::kHeadphones) {
            ok = impl->SetVantorHeadphoneRoom(room) == S_OK &&
                 impl->EnableVantorHeadphone(1) == S_OK;
        } else {
            ok = impl->SetSpeakerConvolverRoom(room) == S_OK &&
                 impl->EnableSpeakerRoomConvolver(1) == S_OK;
        }
    }
};

void BM_RenderBlockHrtfChain(benchmark::State& state) {
    ConvolvingEngine playing(static_cast<ULONG>(state.range(0)),
                             static_cast<ULONG>(state.range(1)));
    if (!playing.ok) {
        state.SkipWithError("no convolver (is the coefficient file built?)");
        return;
    }
    playing.Settle(20);
    for (auto _ : state)
        playing.Impl()->RenderBlock();
    RealTime(state);
}
BENCHMARK(BM_RenderBlockHrtfChain)
    ->ArgNames({"code", "room"})
    ->Args({SpeakerCode::kHeadphones, 1})
    ->Args({SpeakerCode::kHeadphones, 5})
    ->Args({SpeakerCode::kStereo, 1});

}  // namespace
