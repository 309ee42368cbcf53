#include "platform/kernel/crt.h"

#include <emmintrin.h>

#include <cstdint>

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
