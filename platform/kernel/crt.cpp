#include "platform/kernel/crt.h"

#include <emmintrin.h>

#include <cstdint>

#include "platform/dsp/float_vectors.h"

namespace {

constexpr uint32_t kMultiplier = 214013u;
constexpr uint32_t kIncrement = 2531011u;

thread_local uint32_t t_randState = 1;

uint32_t Step(uint32_t state) {
    return state * kMultiplier + kIncrement;
}

int Output(uint32_t state) {
    return static_cast<int>((state >> 16) & 0x7FFF);
}

// n steps of the generator as one: state * multiplier + increment.
struct Leap {
    uint32_t multiplier;
    uint32_t increment;
};

constexpr Leap LeapOf(int n) {
    Leap leap{1u, 0u};
    for (int i = 0; i < n; ++i)
        leap = {leap.multiplier * kMultiplier, leap.increment * kMultiplier + kIncrement};
    return leap;
}

// A fill draws eight numbers at a time, from eight states held two to a register, each in the
// low half of a 64-bit lane: the SSE2 32 x 32 -> 64-bit multiply reads only those halves.
constexpr size_t kGroup = 8;
constexpr Leap kGroupLeap = LeapOf(static_cast<int>(kGroup));

// The register holding the states n and n + 1 steps after state.
__m128i StatesAhead(uint32_t state, int n) {
    const Leap first = LeapOf(n);
    const Leap second = LeapOf(n + 1);
    return _mm_set_epi32(0, static_cast<int>(state * second.multiplier + second.increment), 0,
                         static_cast<int>(state * first.multiplier + first.increment));
}

__m128i LeapGroup(__m128i states) {
    return _mm_add_epi32(
        _mm_mul_epu32(states, _mm_set1_epi32(static_cast<int>(kGroupLeap.multiplier))),
        _mm_set1_epi32(static_cast<int>(kGroupLeap.increment)));
}

// The numbers of four states in order, from two registers of two.
void PutFour(int* values, __m128i first, __m128i second) {
    const __m128i states = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(first), _mm_castsi128_ps(second), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i numbers = _mm_and_si128(_mm_srli_epi32(states, 16), _mm_set1_epi32(0x7FFF));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values), numbers);
}

// The state count steps after state: the step applied to itself by squaring, so a fill of any
// length knows where it leaves the sequence without walking it.
uint32_t StateAfter(uint32_t state, size_t count) {
    Leap total{1u, 0u};
    Leap power{kMultiplier, kIncrement};
    for (; count != 0; count >>= 1) {
        if ((count & 1) != 0)
            total = {total.multiplier * power.multiplier,
                     total.increment * power.multiplier + power.increment};
        power = {power.multiplier * power.multiplier,
                 power.increment * power.multiplier + power.increment};
    }
    return state * total.multiplier + total.increment;
}

// Where the processor has AVX-512: sixteen states to a register, one in each 32-bit lane (its
// multiply keeps the low half of every lane's product, which is the generator's own arithmetic),
// two registers side by side leaping 32 steps a pass.
constexpr int kWideLanes = 16;

struct AheadTable {
    uint32_t multiplier[2 * kWideLanes];
    uint32_t increment[2 * kWideLanes];
};

// Entry j: the leap of j + 1 steps.
constexpr AheadTable MakeAheadTable() {
    AheadTable table{};
    for (int j = 0; j < 2 * kWideLanes; ++j) {
        const Leap leap = LeapOf(j + 1);
        table.multiplier[j] = leap.multiplier;
        table.increment[j] = leap.increment;
    }
    return table;
}

constexpr AheadTable kAhead = MakeAheadTable();
constexpr Leap kWideLeap = LeapOf(2 * kWideLanes);

// The 512-bit helpers are always inlined into the function built for AVX-512, so the warning
// about their passing convention does not apply (the compiler gives it at the file's end).
#pragma GCC diagnostic ignored "-Wpsabi"

using Words16 = uint32_t __attribute__((vector_size(64)));

// The numbers of sixteen states.
[[gnu::always_inline]] inline Words16 NumbersOf(const Words16& states) {
    return (states >> 16) & 0x7FFFu;
}

// The states first + 1 to first + 16 steps after state, in lanes 0 to 15.
[[gnu::always_inline]] inline Words16 WideStatesAhead(uint32_t state, int first) {
    Words16 multipliers, increments;
    __builtin_memcpy(&multipliers, kAhead.multiplier + first, sizeof(multipliers));
    __builtin_memcpy(&increments, kAhead.increment + first, sizeof(increments));
    return state * multipliers + increments;
}

[[gnu::always_inline]] inline void FillWideLanes(int* values, size_t count, uint32_t state) {
    Words16 low = WideStatesAhead(state, 0);            // lane j: the state j + 1 steps on
    Words16 high = WideStatesAhead(state, kWideLanes);  // lane j: j + 17 steps on
    size_t i = 0;
    for (; i + 2 * kWideLanes <= count; i += 2 * kWideLanes) {
        const Words16 first = NumbersOf(low);
        const Words16 second = NumbersOf(high);
        __builtin_memcpy(values + i, &first, sizeof(first));
        __builtin_memcpy(values + i + kWideLanes, &second, sizeof(second));
        low = low * kWideLeap.multiplier + kWideLeap.increment;
        high = high * kWideLeap.multiplier + kWideLeap.increment;
    }
    // The last numbers, fewer than 32: nothing past the count is written.
    Words16 last[2] = {NumbersOf(low), NumbersOf(high)};
    __builtin_memcpy(values + i, last, (count - i) * sizeof(int));
}

__attribute__((target("avx512f"))) void FillWide(int* values, size_t count, uint32_t state) {
    FillWideLanes(values, count, state);
}

}  // namespace

namespace plat {

int MsvcRand() {
    t_randState = Step(t_randState);
    return Output(t_randState);
}

void MsvcSrand(unsigned int seed) {
    t_randState = seed;
}

void MsvcRandFill(int* values, size_t count) {
    uint32_t state = t_randState;
    if (vec::FloatWidth() >= 16) {
        FillWide(values, count, state);
        t_randState = StateAfter(state, count);
        return;
    }
    size_t i = 0;
    if (count >= kGroup) {
        // Every state leaps a whole group at a time, so the eight recursions are independent
        // and overlap instead of each waiting on the one before.
        __m128i s0 = StatesAhead(state, 1);
        __m128i s1 = StatesAhead(state, 3);
        __m128i s2 = StatesAhead(state, 5);
        __m128i s3 = StatesAhead(state, 7);
        for (;;) {
            PutFour(values + i, s0, s1);
            PutFour(values + i + 4, s2, s3);
            i += kGroup;
            if (i + kGroup > count)
                break;
            s0 = LeapGroup(s0);
            s1 = LeapGroup(s1);
            s2 = LeapGroup(s2);
            s3 = LeapGroup(s3);
        }
        state = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s3, 8)));
    }
    for (; i < count; ++i) {
        state = Step(state);
        values[i] = Output(state);
    }
    t_randState = state;
}

}  // namespace plat
