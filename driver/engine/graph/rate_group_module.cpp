#include "driver/engine/graph/rate_group_module.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/mix_store.h"
#include "driver/engine/graph/polyphase_tables.h"
#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are always inlined into the functions built for those
// vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Half-band pairs: c[k] weighs the inputs 2k+1 positions either side of the point computed.
constexpr float kHalfBand[18] = {
    0.6341591477f, -0.2049268633f, 0.1155227944f, -0.0750921518f, 0.0514326319f, -0.0358130336f,
    0.0248792991f, -0.0170379393f, 0.0113980426f, -0.0073888344f, 0.0046033408f, -0.0027301414f,
    0.0015226745f, -0.0007849484f, 0.0003639992f, -0.0001445552f, 0.0000439220f, -0.0000064599f};

// Selections of the producers a pass runs; each its own type, so the walk inlines it.
constexpr auto SelectAll = [](const CConnectionModule*) { return true; };
constexpr auto SelectKind0Narrow = [](const CConnectionModule* c) {
    return c->GetKind() == CConnectionModule::kVoice && c->IsWide() == CConnectionModule::kNarrow;
};
constexpr auto SelectKind0Wide = [](const CConnectionModule* c) {
    return c->GetKind() == CConnectionModule::kVoice && c->IsWide() != CConnectionModule::kNarrow;
};
constexpr auto SelectKind1 = [](const CConnectionModule* c) {
    return c->GetKind() == CConnectionModule::kNode;
};
constexpr auto SelectNarrow = [](const CConnectionModule* c) {
    return c->IsWide() == CConnectionModule::kNarrow;
};
constexpr auto SelectWide = [](const CConnectionModule* c) {
    return c->IsWide() != CConnectionModule::kNarrow;
};

void Store(float* out, ULONG i, float value, bool add) {
    out[i] = add ? out[i] + value : value;
}

// The polyphase converters compute neighbouring outputs side by side, one per vector lane: lane
// j holds output j's sum, so each output is still the sum of its taps from tap 0 up, starting
// from zero: each product rounded on its own, or, where the processor has fused multiply-adds,
// each product rounded into its sum once (the plain loop then fuses too, so both give the same
// floats). The
// outputs of a group start at positions that differ by a few samples from the lanes' own spacing
// of one; the window read for a step is the same for all lanes, and each lane's taps are shifted
// within the steps to meet its own position, with zeros before and after them. Adding a zero
// product leaves a sum as it was (a sum that starts at +0.0 never becomes -0.0), so the outputs
// are those of the plain loop, bit for bit, whatever the vector width. A lane reads at most
// three samples past its own taps with zero weight: only a non-finite sample there would show,
// and it already reaches the outputs that follow. Groups are 4 lanes wide everywhere and 8 or 16
// where the processor has AVX or AVX-512; where the queue has no room for a group, the outputs
// are taken one by one.
using Floats4 = plat::vec::v4;

[[gnu::always_inline]] inline Floats4 LoadFour(const float* x) {
    return plat::vec::Load<Floats4>(x);
}

// x[0], x[2], x[4], x[6].
[[gnu::always_inline]] inline Floats4 EvenFour(const float* x) {
    return __builtin_shufflevector(LoadFour(x), LoadFour(x + 4), 0, 2, 4, 6);
}

// out[0..3] = v, or out[0..3] += v with add.
[[gnu::always_inline]] inline void StoreFour(float* out, Floats4 v, bool add) {
    if (add)
        v = LoadFour(out) + v;
    std::memcpy(out, &v, sizeof(v));
}

// Both channels' products take the taps from one register: left alone, the compiler reads them
// from memory for each, and the loads, not the arithmetic, set the pace. (clang checks the
// constraint against the file's own 128-bit target, not the function's the barrier is inlined
// into, so there the wider vectors are left to it.)
template <typename V>
[[gnu::always_inline]] inline V InRegister(V v) {
#if defined(__clang__)
    if constexpr (sizeof(V) == 16)
#endif
        asm("" : "+v"(v));
    return v;
}

template <typename V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(float));

// sum + h * x, with one rounding when Fused. The instruction is written out: the intrinsics
// cannot be inlined into this helper, which is built for no particular processor and only ever
// inlined into the functions built for FMA or AVX-512. (clang checks the operands against the
// file's own target, so clang builds run the converters unfused; see FusedConverters.)
template <bool Fused, typename V>
[[gnu::always_inline]] inline V MulAdd(V sum, V h, V x) {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
    if constexpr (Fused) {
        asm("vfmadd231ps %2, %1, %0" : "+v"(sum) : "v"(h), "v"(x));
        return sum;
    }
#endif
    return sum + h * x;
}

// Whether the converters fuse: the processor has FMA and the tests' switch allows it.
std::atomic<bool> g_fusedAllowed{true};

bool ProcessorFuses() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
    static const bool fma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return fma;
#else
    return false;
#endif
}

// One group: as many outputs as the vector has lanes, starting at one phase.
struct LaneGroup {
    ULONG next;    // the group of the outputs after these
    LONG window;   // the first step's window (lane 0's sample), after the first position
    LONG last;     // the group's last output's position, after the first one's
    LONG advance;  // the position of the output after the group, after the first one's
};

template <int Phases, int Taps, typename V>
struct LaneTable {
    static constexpr int kWidth = kLanes<V>;
    // A lane's taps move by up to three steps: the converters here move by one input per output
    // give or take one, and in 16 outputs by at most two more or fewer than 16.
    static constexpr int kMaxShift = 3;
    static constexpr int kMaxSteps = Taps + kMaxShift;
    int steps = 0;
    // The groups in the order the converter walks them, so a block reads them front to back.
    ULONG groupAt[Phases] = {};  // by starting phase
    ULONG phaseOf[Phases] = {};  // by group
    LaneGroup groups[Phases] = {};
    V taps[Phases][kMaxSteps] = {};  // by group and step, lane j for output j

    LaneTable(const float (&table)[Phases][Taps], ULONG phaseStep, ULONG inputStep) {
        // Walk the phase cycles from each phase not seen yet; each cycle's groups are stored
        // one after another.
        bool seen[Phases] = {};
        ULONG order = 0;
        for (int start = 0; start < Phases; ++start) {
            for (ULONG p = start; !seen[p];
                 p = Step(p, kWidth * phaseStep, kWidth * inputStep).phase) {
                seen[p] = true;
                groupAt[p] = order;
                phaseOf[order] = p;
                ++order;
            }
        }
        int widest = 0;
        for (ULONG g = 0; g < Phases; ++g) {
            LONG offset[kWidth + 1];
            ULONG phases[kWidth];
            ULONG phase = phaseOf[g];
            LONG position = 0;
            for (int j = 0; j < kWidth; ++j) {
                offset[j] = position;
                phases[j] = phase;
                const Next next = Step(phase, phaseStep, inputStep);
                phase = next.phase;
                position += next.inputs;
            }
            offset[kWidth] = position;
            // Lane j reads its tap k at step k + shift, shift = window + j - offset[j]: the
            // least window that leaves no shift below 0.
            LONG window = offset[0];
            for (LONG j = 0; j < kWidth; ++j)
                window = std::max(window, offset[j] - j);
            LaneGroup& group = groups[g];
            group.next = groupAt[phase];
            group.window = window;
            group.last = offset[kWidth - 1];
            group.advance = offset[kWidth];
            for (LONG j = 0; j < kWidth; ++j) {
                // Never past kMaxShift for these converters; were it, the outputs would differ
                // from the plain loop's (which the tests compare at every width), not overrun.
                const LONG shift = std::min<LONG>(window + j - offset[j], kMaxShift);
                widest = std::max(widest, static_cast<int>(shift));
                for (int k = 0; k < Taps; ++k)
                    taps[g][k + shift][j] = table[phases[j]][k];
            }
        }
        steps = Taps + widest;
    }

    struct Next {
        ULONG phase;
        LONG inputs;
    };
    // The converter's own step: phase and inputs move on, a wrapped phase taking one input more.
    static Next Step(ULONG phase, ULONG phaseStep, ULONG inputStep) {
        const ULONG units = phase + phaseStep;
        return {units % Phases, static_cast<LONG>(inputStep + units / Phases)};
    }
};

// Built at graph build (Init asks for them), never in the render tick.
template <int Phases, int Taps, typename V>
const LaneTable<Phases, Taps, V>& LanesFor() {
    if constexpr (Phases == engine_tables::kH1Phases) {
        static const LaneTable<Phases, Taps, V> lanes(engine_tables::Upsample44To48(), 147, 0);
        return lanes;
    } else {
        static const LaneTable<Phases, Taps, V> lanes(engine_tables::Downsample48To44(), 13, 1);
        return lanes;
    }
}

// Groups side by side (more sums in flight than one group's two): group g's first step reads
// left/right[first[g] .. first[g] + lanes - 1], each later step one sample earlier.
template <typename V, int Groups, bool Fused>
[[gnu::always_inline]] inline void SumGroups(const V* const* taps, const LONG* first, int steps,
                                             const float* left, const float* right, float* outL,
                                             float* outR) {
    V sumL[Groups] = {};
    V sumR[Groups] = {};
    for (int k = 0; k < steps; ++k) {
#pragma GCC unroll 4
        for (int g = 0; g < Groups; ++g) {
            const V h = InRegister(taps[g][k]);
            sumL[g] = MulAdd<Fused>(sumL[g], h, plat::vec::Load<V>(left + first[g] - k));
            sumR[g] = MulAdd<Fused>(sumR[g], h, plat::vec::Load<V>(right + first[g] - k));
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
        plat::vec::Store(outL + kLanes<V> * g, sumL[g]);
        plat::vec::Store(outR + kLanes<V> * g, sumR[g]);
    }
}

// Where the converter stands: the next output's input position and phase, and the queue's fill.
struct ConverterRun {
    LONG position;
    ULONG phase;
    ULONG count;
};

// Groups of outputs while they fit the queue and their inputs are here, up to Wide groups at a
// time. The block's last outputs, fewer than a group, are one more group beside the others: its
// lanes past the input's end read samples beyond it (still within the pair's memory: the next
// line's history, or the queue after the right line), and their sums are dropped; the outputs
// kept are those of a whole group, bit for bit.
template <typename V, int Wide, int Phases, int Taps, bool Fused>
[[gnu::always_inline]] inline void RunGroups(ConverterRun& run, LONG n, ULONG phaseStep,
                                             ULONG inputStep, const float* left, const float* right,
                                             float* queueL, float* queueR) {
    using Table = LaneTable<Phases, Taps, V>;
    constexpr ULONG kWidth = kLanes<V>;
    const Table& lanes = LanesFor<Phases, Taps, V>();
    ULONG g = lanes.groupAt[run.phase];
    for (;;) {
        const V* taps[Wide];
        LONG starts[Wide];
        LONG at = run.position;
        ULONG next = g;
        int i = 0;
        bool partial = false;
        for (;
             i < Wide && run.count + kWidth * (i + 1) <= CRateGroupModule::kQueueCapacity && at < n;
             ++i) {
            const LaneGroup& group = lanes.groups[next];
            taps[i] = lanes.taps[next];
            starts[i] = at + group.window;
            if (at + group.last >= n) {
                partial = true;
                ++i;
                break;
            }
            at += group.advance;
            next = group.next;
        }
        float* outL = queueL + run.count;
        float* outR = queueR + run.count;
        // Each count its own call, so that every sum stays in a register. (A switch, not a
        // lambda: everything here is inlined into the function built for the vector width, at
        // every optimisation level.)
        switch (i) {
            case 1:
                SumGroups<V, 1, Fused>(taps, starts, lanes.steps, left, right, outL, outR);
                break;
            case 2:
                SumGroups<V, 2, Fused>(taps, starts, lanes.steps, left, right, outL, outR);
                break;
            case 3:
                SumGroups<V, 3, Fused>(taps, starts, lanes.steps, left, right, outL, outR);
                break;
            case 4:
                if constexpr (Wide >= 4)
                    SumGroups<V, 4, Fused>(taps, starts, lanes.steps, left, right, outL, outR);
                break;
            default:
                break;
        }
        const ULONG whole = partial ? static_cast<ULONG>(i - 1) : static_cast<ULONG>(i);
        run.count += kWidth * whole;
        run.position = at;
        run.phase = lanes.phaseOf[next];
        if (partial) {
            // A whole group no longer fits the input: its outputs up to the input's end are kept.
            while (run.position < n) {
                const auto step = Table::Step(run.phase, phaseStep, inputStep);
                run.phase = step.phase;
                run.position += step.inputs;
                ++run.count;
            }
            return;
        }
        if (i < Wide)
            return;
        g = next;
    }
}

template <int Phases, int Taps, bool Fused>
__attribute__((target("avx512f"))) void RunWidestGroups(ConverterRun& run, LONG n, ULONG phaseStep,
                                                        ULONG inputStep, const float* left,
                                                        const float* right, float* queueL,
                                                        float* queueR) {
    RunGroups<plat::vec::v16, 4, Phases, Taps, Fused>(run, n, phaseStep, inputStep, left, right,
                                                      queueL, queueR);
}

template <int Phases, int Taps>
__attribute__((target("avx"))) void RunWideGroups(ConverterRun& run, LONG n, ULONG phaseStep,
                                                  ULONG inputStep, const float* left,
                                                  const float* right, float* queueL,
                                                  float* queueR) {
    RunGroups<plat::vec::v8, 4, Phases, Taps, false>(run, n, phaseStep, inputStep, left, right,
                                                     queueL, queueR);
}

template <int Phases, int Taps>
__attribute__((target("avx,fma"))) void RunWideGroupsFused(ConverterRun& run, LONG n,
                                                           ULONG phaseStep, ULONG inputStep,
                                                           const float* left, const float* right,
                                                           float* queueL, float* queueR) {
    RunGroups<plat::vec::v8, 4, Phases, Taps, true>(run, n, phaseStep, inputStep, left, right,
                                                    queueL, queueR);
}

template <int Phases, int Taps>
void RunFourGroups(ConverterRun& run, LONG n, ULONG phaseStep, ULONG inputStep, const float* left,
                   const float* right, float* queueL, float* queueR) {
    RunGroups<Floats4, 3, Phases, Taps, false>(run, n, phaseStep, inputStep, left, right, queueL,
                                               queueR);
}

template <int Phases, int Taps>
__attribute__((target("fma"))) void RunFourGroupsFused(ConverterRun& run, LONG n, ULONG phaseStep,
                                                       ULONG inputStep, const float* left,
                                                       const float* right, float* queueL,
                                                       float* queueR) {
    RunGroups<Floats4, 3, Phases, Taps, true>(run, n, phaseStep, inputStep, left, right, queueL,
                                              queueR);
}

// One output of the plain loop, fused.
template <int Taps>
__attribute__((target("fma"))) void PlainOutputFused(const float* h, const float* left,
                                                     const float* right, LONG position, float& outL,
                                                     float& outR) {
    float sumL = 0.0f;
    float sumR = 0.0f;
    for (LONG k = 0; k < Taps; ++k) {
        sumL = __builtin_fmaf(h[k], left[position - k], sumL);
        sumR = __builtin_fmaf(h[k], right[position - k], sumR);
    }
    outL = sumL;
    outR = sumR;
}

// The tables of every width this processor may take, made before any tick needs them.
void MakeLaneTables() {
    using engine_tables::kH1Phases;
    using engine_tables::kH1Taps;
    using engine_tables::kH2Phases;
    using engine_tables::kH2Taps;
    LanesFor<kH1Phases, kH1Taps, Floats4>();
    LanesFor<kH2Phases, kH2Taps, Floats4>();
    const size_t width = plat::vec::ProcessorFloatWidth();
    if (width >= 8) {
        LanesFor<kH1Phases, kH1Taps, plat::vec::v8>();
        LanesFor<kH2Phases, kH2Taps, plat::vec::v8>();
    }
    if (width >= 16) {
        LanesFor<kH1Phases, kH1Taps, plat::vec::v16>();
        LanesFor<kH2Phases, kH2Taps, plat::vec::v16>();
    }
}

}  // namespace

bool CRateGroupModule::FusedConverters() {
    return ProcessorFuses() && g_fusedAllowed.load(std::memory_order_relaxed);
}

bool CRateGroupModule::AllowFusedConverters(bool allow) {
    return g_fusedAllowed.exchange(allow, std::memory_order_relaxed);
}

void* CRateGroupModuleBase::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CRateGroupModuleBase::operator delete(void* block) noexcept {
    DspFree(block);
}

CRateGroupModule::~CRateGroupModule() {
    // Producers outlive nothing of ours: forget the list so a late release does not unlink
    // from freed memory.
    for (CConnectionModule* c = m_head; c != nullptr; c = c->m_next)
        c->m_module = nullptr;
    DspFree(m_memory);
}

NTSTATUS CRateGroupModule::Init(ULONG rate, CRateGroupModule* surround, CRateGroupModule* centre,
                                CRateGroupModule* back, CEngineContext* engine, ULONG busKind) {
    m_rate = rate;
    m_partners[0] = surround;
    m_partners[1] = centre;
    m_partners[2] = back;
    m_engine = engine;
    m_parameters = engine->GetParameterBlock();
    m_busKind = busKind;
    m_block = rate <= 44100 ? rate * 128 / 44100 : rate * 256 / 48000;
    m_delayLength = rate == 11025 ? 2 : rate == 22050 ? 5 : 10;
    const bool hasQueues = rate == 44100 || rate == 48000;
    const SIZE_T bytes =
        SIZE_T{m_block} * 8 + 576 + (hasQueues ? 2 * kQueueSpan * sizeof(float) : 0);
    m_memory = static_cast<UCHAR*>(DspAlloc(bytes));
    if (m_memory == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_memory, 0, bytes);
    auto* lines = reinterpret_cast<float*>(m_memory);
    m_left = lines + kHistory;
    m_right = m_left + m_block + kHistory;
    if (hasQueues) {
        m_queue[0] = m_right + m_block;
        m_queue[1] = m_queue[0] + kQueueSpan;
    }
    m_written = m_writtenBefore = 0;
    std::fill(std::begin(m_partnerWritten), std::end(m_partnerWritten), 0u);
    m_position = 0;
    m_phase = 0;
    m_queueCount = 0;
    m_queueHead = 0;
    m_queueSound = 0;
    SetPostFilterTarget(m_left, m_right);
    if (hasQueues)
        MakeLaneTables();
    return 0;
}

void CRateGroupModule::SetPostFilterTarget(float* left, float* right) {
    m_postTargetL = left;
    m_postTargetR = right;
}

void CRateGroupModule::Reset() {
    std::fill(std::begin(m_lineL), std::end(m_lineL), 0.0f);
    std::fill(std::begin(m_lineR), std::end(m_lineR), 0.0f);
    m_stateL = m_stateR = 0.0f;
    m_lineIndex = 0;
    if (m_rate == 11025) {
        m_a = -0.233154296875f;
        m_b = 0.302978515625f;
    } else if (m_rate == 22050) {
        m_a = -0.127685546875f;
        m_b = 0.166015625f;
    } else {
        m_a = -0.066162109375f;
        m_b = 0.0859375f;
    }
    for (ULONG t = 0; t < kRampLength; ++t) {
        m_fadeIn[t] = static_cast<float>(t) / kRampLength;
        m_fadeOut[t] = static_cast<float>(kRampLength - t) / kRampLength;
    }
}

void CRateGroupModule::PostFilter() {
    // Each channel receives a low-passed, inverted copy of the other one, D samples late.
    for (ULONG t = 0; t < m_frames; ++t) {
        const ULONG i = m_lineIndex;
        m_stateR += m_a * m_lineL[i] - m_stateR * m_b;
        m_stateL += m_a * m_lineR[i] - m_stateL * m_b;
        m_postTargetL[t] += m_stateL;
        m_lineL[i] = m_postTargetL[t];
        m_postTargetR[t] += m_stateR;
        m_lineR[i] = m_postTargetR[t];
        m_lineIndex = (i + 1) % m_delayLength;
    }
}

void CRateGroupModule::SetSpeakerConfig(ULONG code) {
    Disturb();
    // Every speaker layout but headphones runs the post filter; a code that names no layout
    // leaves it as it was.
    if (FindSpeakerLayout(code) != nullptr)
        m_postFilterOn = code != SpeakerCode::kHeadphones ? 1 : 0;
    if (m_parameters->GetWord(DspParameterBlock::k3DPanMode) != 0)
        m_postFilterOn = 0;
}

void CRateGroupModule::Append(CConnectionModule* connection) {
    Disturb();
    connection->m_previous = m_tail;
    connection->m_next = nullptr;
    if (m_tail != nullptr)
        m_tail->m_next = connection;
    else
        m_head = connection;
    m_tail = connection;
    ++m_producerCount;
}

void CRateGroupModule::Unlink(CConnectionModule* connection) {
    Disturb();
    if (connection->m_previous != nullptr)
        connection->m_previous->m_next = connection->m_next;
    else
        m_head = connection->m_next;
    if (connection->m_next != nullptr)
        connection->m_next->m_previous = connection->m_previous;
    else
        m_tail = connection->m_previous;
    connection->m_next = connection->m_previous = nullptr;
    --m_producerCount;
}

void CRateGroupModule::RunConnection(CConnectionModule* connection, LONG pass) {
    if (connection->IsActive() == 0)
        return;
    IDspNode* producer = connection->GetProducer();
    const DspBufferTriple front{m_left, m_right, &m_written};
    auto pair = [&](ULONG i) {
        CRateGroupModule* p = m_partners[i];
        return DspBufferTriple{p->m_left, p->m_right, &m_partnerWritten[i]};
    };
    if (m_partners[2] != nullptr) {
        producer->Process4(front, pair(1), pair(0), pair(2), m_frames, pass);
    } else if (m_partners[0] != nullptr && m_partners[1] != nullptr) {
        producer->Process3(front, pair(1), pair(0), m_frames, pass);
    } else if (m_partners[0] != nullptr) {
        producer->Process2(front, pair(0), m_frames, pass);
    } else {
        producer->Process1(front, m_frames, pass);
    }
}

// The selection is inlined into the walk.
template <typename Select>
void CRateGroupModule::RunProducers(Select select, LONG pass) {
    for (CConnectionModule* c = m_head; c != nullptr; c = c->m_next) {
        if (select(c))
            RunConnection(c, pass);
    }
}

void CRateGroupModule::ConvertIntegersToFloat() {
    if (m_engine->GetVectorFlag() != 0)
        return;
    auto convert = [this](float* channel) {
        for (ULONG i = 0; i < m_frames; ++i) {
            channel[i] = static_cast<float>(std::bit_cast<int32_t>(channel[i]));
        }
    };
    if (m_written != 0) {
        convert(m_left);
        convert(m_right);
    }
    for (ULONG i = 0; i < 3; ++i) {
        if (m_partners[i] != nullptr && m_partnerWritten[i] != 0) {
            convert(m_partners[i]->m_left);
            convert(m_partners[i]->m_right);
        }
    }
}

void CRateGroupModule::ApplyFocusGain() {
    if (m_parameters->GetWord(DspParameterBlock::kFocusOn) == 0 || m_partners[1] == nullptr)
        return;
    // The gain is worked out again only when the level changes: the same level gives the same
    // float, and the power function would otherwise run on every pass.
    const LONG level = m_parameters->GetLong(DspParameterBlock::kFocusLevel);
    if (m_focusGainKnown == 0 || level != m_focusLevel) {
        m_focusGain = std::pow(10.0f, static_cast<float>(level) / 100.0f / 20.0f);
        m_focusLevel = level;
        m_focusGainKnown = 1;
    }
    const float gain = m_focusGain;
    float* centre = m_partners[1]->m_left;
    for (ULONG i = 0; i < m_frames; ++i)
        centre[i] *= gain;
}

void CRateGroupModule::MixVoices(ULONG op, ULONG frames) {
    m_frames = std::min(frames, m_block);
    for (CRateGroupModule* p : m_partners) {
        if (p != nullptr)
            p->m_frames = m_frames;
    }
    if (op & kOpStartOfBlock) {
        m_written = 0;
        std::fill(std::begin(m_partnerWritten), std::end(m_partnerWritten), 0u);
        if (m_initialised == 0) {
            Reset();
            for (CRateGroupModule* p : m_partners) {
                if (p != nullptr)
                    p->Reset();
            }
            m_initialised = 1;
        }
    }
    if (op & kOp3DPass) {
        RunProducers(SelectAll, k3DPass);
        if (m_postFilterOn != 0 && (m_written != 0 || m_postFilterWrittenBefore != 0)) {
            CRateGroupModule* surround = m_partners[0];
            if (m_written == 0) {
                std::fill(m_left, m_left + m_frames, 0.0f);
                std::fill(m_right, m_right + m_frames, 0.0f);
                if (surround != nullptr) {
                    std::fill(surround->m_left, surround->m_left + m_frames, 0.0f);
                    std::fill(surround->m_right, surround->m_right + m_frames, 0.0f);
                }
            }
            PostFilter();
            if (surround != nullptr) {
                surround->PostFilter();
                m_partnerWritten[0] = 1;
            }
            // The filter's tail is heard for one more block after the pair goes quiet.
            m_postFilterWrittenBefore = m_written;
            m_written = 1;
        }
        ConvertIntegersToFloat();
    }
    if (op & kOpPlainPass) {
        RunProducers(SelectKind0Narrow, kPlainPass);
        ConvertIntegersToFloat();
        RunProducers(SelectKind0Wide, kPlainPass);
        ApplyFocusGain();
    }
    if (op & kOpSecondPlainPass) {
        if (m_busKind == CMixBus::kMain) {
            RunProducers(SelectKind1, kPlainPass);
        } else {
            RunProducers(SelectNarrow, kPlainPass);
            ConvertIntegersToFloat();
            RunProducers(SelectWide, kPlainPass);
            if (m_busKind == CMixBus::kMultichannelA)
                ApplyFocusGain();
        }
    }
    for (ULONG i = 0; i < 3; ++i) {
        if (m_partners[i] != nullptr)
            m_partners[i]->m_written = m_partnerWritten[i];
    }
}

bool CRateGroupModule::IsQuiet() const {
    if (m_head != nullptr || m_initialised == 0)
        return false;
    const auto quiet = [](const CRateGroupModule* m) {
        return m->m_written == 0 && m->m_writtenBefore == 0 && m->m_postFilterWrittenBefore == 0 &&
               m->m_queueSound == 0;
    };
    return quiet(this) &&
           std::all_of(std::begin(m_partners), std::end(m_partners),
                       [&](const CRateGroupModule* p) { return p == nullptr || quiet(p); });
}

void CRateGroupModule::ClearOnChange() {
    const ULONG line = m_block + kHistory;
    if (m_writtenBefore != 0 && m_written == 0) {
        // Gone quiet: clear once, so stale samples never come back.
        std::fill(m_left - kHistory, m_left - kHistory + line, 0.0f);
        std::fill(m_right - kHistory, m_right - kHistory + line, 0.0f);
    } else if (m_writtenBefore == 0 && m_written != 0) {
        std::fill(m_left - kHistory, m_left, 0.0f);
        std::fill(m_right - kHistory, m_right, 0.0f);
    }
    m_writtenBefore = m_written;
}

bool CRateGroupModule::IsSilent(ULONG history) const {
    // A sample is silent when it compares equal to 0.0: +0.0 or -0.0, whose bits without the
    // sign are all clear. A line with sound shows it within its first few samples, so each is
    // scanned in runs of 32 samples, newest first, each run without a branch per sample.
    constexpr ULONG kRun = 32;
    const float* lines[2] = {m_left - history, m_right - history};
    const ULONG length = history + m_frames;
    for (const float* x : lines) {
        for (ULONG end = length; end > 0;) {
            const ULONG begin = end > kRun ? end - kRun : 0;
            uint32_t any = 0;
            for (ULONG i = begin; i < end; ++i) {
                uint32_t bits;
                std::memcpy(&bits, x + i, sizeof(bits));
                any |= bits & 0x7FFFFFFFu;
            }
            if (any != 0)
                return false;
            end = begin;
        }
    }
    return true;
}

void CRateGroupModule::KeepHistory(ULONG frames) {
    // History and block are one line: the last 72 samples of it become the history. After a
    // block as long as the history they do not overlap: then they are copied in registers, which
    // for so few costs less than a library call.
    for (float* line : {m_left - kHistory, m_right - kHistory}) {
        if (frames < kHistory) {
            std::memmove(line, line + frames, kHistory * sizeof(float));
            continue;
        }
        const float* from = line + frames;
#pragma GCC unroll 18
        for (ULONG i = 0; i < kHistory; i += 4)
            StoreFour(line + i, LoadFour(from + i), false);
    }
}

bool CRateGroupModule::ConvertFrom(CRateGroupModule* source, ULONG direction) {
    source->Housekeep();
    if (source->m_written == 0)
        return false;
    const ULONG n = source->m_frames;
    const bool add = m_written != 0;
    const float* inputs[2] = {source->m_left, source->m_right};
    float* outputs[2] = {m_left, m_right};
    for (int ch = 0; ch < 2; ++ch) {
        const float* x = inputs[ch];
        float* y = outputs[ch];
        // Four outputs at a time, one per lane, each summed in the plain loop's order; the plain
        // loop finishes the rest.
        if (direction == 0) {
            const ULONG count = std::min(n, m_block / 2);
            ULONG i = 0;
            for (; i + 4 <= count; i += 4) {
                const LONG c = static_cast<LONG>(i);
                Floats4 sum = {};
                for (LONG k = 0; k < 18; ++k)
                    sum += kHalfBand[k] * (LoadFour(x + c - 18 - k) + LoadFour(x + c - 17 + k));
                const Floats4 middle = LoadFour(x + c - 17);
                StoreFour(y + 2 * i, __builtin_shufflevector(sum, middle, 0, 4, 1, 5), add);
                StoreFour(y + 2 * i + 4, __builtin_shufflevector(sum, middle, 2, 6, 3, 7), add);
            }
            for (; i < count; ++i) {
                const LONG c = static_cast<LONG>(i);
                float sum = 0.0f;
                for (LONG k = 0; k < 18; ++k)
                    sum += kHalfBand[k] * (x[c - 18 - k] + x[c - 17 + k]);
                Store(y, 2 * i, sum, add);
                Store(y, 2 * i + 1, x[c - 17], add);
            }
        } else {
            const ULONG count = std::min(n / 2, m_block);
            ULONG j = 0;
            for (; j + 4 <= count; j += 4) {
                const LONG c = 2 * static_cast<LONG>(j);
                Floats4 sum = {};
                for (LONG k = 0; k < 18; ++k)
                    sum += kHalfBand[k] *
                           (EvenFour(x + c - 36 - 2 * k) + EvenFour(x + c - 34 + 2 * k));
                StoreFour(y + j, sum, add);
            }
            for (; j < count; ++j) {
                const LONG c = 2 * static_cast<LONG>(j);
                float sum = 0.0f;
                for (LONG k = 0; k < 18; ++k)
                    sum += kHalfBand[k] * (x[c - 36 - 2 * k] + x[c - 34 + 2 * k]);
                Store(y, j, sum, add);
            }
        }
    }
    source->KeepHistory(n);
    m_written = 1;
    return true;
}

void CRateGroupModule::DrainQueue(CRateGroupModule* target, ULONG frames) {
    const ULONG take = std::min({frames, m_queueCount, target->m_block});
    const bool add = target->m_written != 0;
    float* outputs[2] = {target->m_left, target->m_right};
    for (int ch = 0; ch < 2; ++ch) {
        if (m_queueSound == 0) {
            // Its samples are +0.0 and not in memory: adding them still turns -0.0 into +0.0.
            float* out = outputs[ch];
            if (add) {
                AddSilence(out, take);
            } else {
                std::fill(out, out + std::min(frames, target->m_block), 0.0f);
            }
            continue;
        }
        StoreCopy(outputs[ch], m_queue[ch] + m_queueHead, take, add);
        // A short queue leaves the rest of a fresh block silent rather than stale.
        if (!add)
            std::fill(outputs[ch] + take, outputs[ch] + std::min(frames, target->m_block), 0.0f);
    }
    m_queueCount -= take;
    // The front moves past what was taken; a queue that holds nothing in memory starts again at
    // the start.
    m_queueHead = m_queueSound != 0 && m_queueCount != 0 ? m_queueHead + take : 0;
    // Once the sound has left, the zeros behind it need not be read.
    m_queueSound = m_queueSound > take ? m_queueSound - take : 0;
    target->m_written = 1;
}

void CRateGroupModule::MakeQueueRoom() {
    if (m_queueHead + kQueueCapacity <= kQueueSpan)
        return;
    // Only a queue with sound holds its samples in memory.
    if (m_queueSound != 0) {
        for (float* queue : m_queue)
            std::memmove(queue, queue + m_queueHead, m_queueCount * sizeof(float));
    }
    m_queueHead = 0;
}

template <int Phases, int Taps>
bool CRateGroupModule::Resample(CRateGroupModule* target, ULONG frames,
                                const float (&table)[Phases][Taps], ULONG phaseStep,
                                ULONG inputStep) {
    Housekeep();
    const LONG n = static_cast<LONG>(m_frames);
    // A pair that holds only zeros (a producer that added silence) needs no filtering: its
    // outputs are exactly zero, and the converter's timing moves on all the same.
    const bool written = m_written != 0 && !IsSilent(Taps);
    LONG position = m_position;
    ULONG phase = m_phase;
    ULONG count = m_queueCount;
    const ULONG first = count;
    MakeQueueRoom();
    float* queueL = m_queue[0] + m_queueHead;
    float* queueR = m_queue[1] + m_queueHead;
    if (written) {
        if (m_queueSound == 0) {
            // The silence queued so far was counted, not stored.
            std::fill(queueL, queueL + first, 0.0f);
            std::fill(queueR, queueR + first, 0.0f);
        }
        // The widest groups first, narrower ones for what is left of the block, then output by
        // output.
        ConverterRun run{position, phase, count};
        const size_t width = plat::vec::FloatWidth();
        const bool fused = FusedConverters();
        const auto runWidth = [&](auto unfusedRun, auto fusedRun) {
            (fused ? fusedRun : unfusedRun)(run, n, phaseStep, inputStep, m_left, m_right, queueL,
                                            queueR);
        };
        if (width >= 16)
            runWidth(RunWidestGroups<Phases, Taps, false>, RunWidestGroups<Phases, Taps, true>);
        else if (width >= 8)
            runWidth(RunWideGroups<Phases, Taps>, RunWideGroupsFused<Phases, Taps>);
        // Where the queue has no room for a wide group, narrower ones.
        if (width >= 4)
            runWidth(RunFourGroups<Phases, Taps>, RunFourGroupsFused<Phases, Taps>);
        position = run.position;
        phase = run.phase;
        count = run.count;
        while (position < n) {
            if (count < kQueueCapacity) {
                const float* h = table[phase];
                float outL = 0.0f;
                float outR = 0.0f;
                if (fused) {
                    PlainOutputFused<Taps>(h, m_left, m_right, position, outL, outR);
                } else {
                    for (LONG k = 0; k < Taps; ++k) {
                        outL += h[k] * m_left[position - k];
                        outR += h[k] * m_right[position - k];
                    }
                }
                queueL[count] = outL;
                queueR[count] = outR;
                ++count;
            }
            phase += phaseStep;
            position += static_cast<LONG>(inputStep);
            if (phase >= static_cast<ULONG>(Phases)) {
                phase -= Phases;
                ++position;
            }
        }
    } else if (position < n) {
        // Silence: the outputs are zeros, and the timing moves on in one step. Each output
        // advances the position by inputStep and the phase by phaseStep (a whole input more
        // when it wraps), so in phase units the outputs run until position x Phases + phase
        // reaches n x Phases.
        const ULONGLONG perOutput = ULONGLONG{inputStep} * Phases + phaseStep;
        const ULONGLONG need = ULONGLONG(n - position) * Phases - phase;
        const ULONGLONG outputs = (need + perOutput - 1) / perOutput;
        const ULONGLONG units = phase + outputs * perOutput;
        position += static_cast<LONG>(units / Phases);
        phase = static_cast<ULONG>(units % Phases);
        count = static_cast<ULONG>(std::min<ULONGLONG>(count + outputs, kQueueCapacity));
        if (m_queueSound != 0) {
            std::fill(queueL + first, queueL + count, 0.0f);
            std::fill(queueR + first, queueR + count, 0.0f);
        }
    }
    m_position = position - n;
    m_phase = phase;
    m_queueCount = count;
    if (written) {
        m_queueSound = count;
        KeepHistory(m_frames);
    }
    DrainQueue(target, frames);
    return true;
}

bool CRateGroupModule::ResampleTo48k(CRateGroupModule* target, ULONG frames) {
    // 160 outputs per 147 inputs: the phase advances by 147 of 160 per output.
    return Resample(target, frames, engine_tables::Upsample44To48(), 147, 0);
}

bool CRateGroupModule::ResampleTo44k(CRateGroupModule* target, ULONG frames) {
    // 147 outputs per 160 inputs: one input and 13 of 147 phases per output.
    return Resample(target, frames, engine_tables::Downsample48To44(), 13, 1);
}

void CRateGroupModule::AddToOutput(float* left, float* right, ULONG* written) {
    Housekeep();
    float gain = 1.0f;
    // The 3D bus is raised by 20 dB while 3D focus is on (the focus path lowers it by as much).
    if (m_busKind == CMixBus::k3D && m_parameters->GetWord(DspParameterBlock::kFocusOn) != 0)
        gain = 10.0f;
    const bool add = *written != 0;
    StoreScaled(left, m_left, gain, m_frames, add);
    StoreScaled(right, m_right, gain, m_frames, add);
    *written = 1;
}

void CRateGroupModule::CopyToOutput(float* left, float* right) {
    Housekeep();
    if (m_written != 0) {
        std::memcpy(left, m_left, m_frames * sizeof(float));
        std::memcpy(right, m_right, m_frames * sizeof(float));
    } else {
        std::fill(left, left + m_frames, 0.0f);
        std::fill(right, right + m_frames, 0.0f);
    }
}

void CRateGroupModule::CopyToOutputAll(bool first, float* left, float* right, ULONG frames) {
    if (first) {
        for (CRateGroupModule* p : m_partners) {
            if (p != nullptr)
                p->Housekeep();
        }
    }
    Housekeep();
    const ULONG count = std::min(frames, m_block);
    if (m_written != 0) {
        std::memcpy(left, m_left, count * sizeof(float));
        std::memcpy(right, m_right, count * sizeof(float));
    } else {
        std::fill(left, left + count, 0.0f);
        std::fill(right, right + count, 0.0f);
    }
}
