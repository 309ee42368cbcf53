// Costs of the kernel layer's hot paths: one period of a periodic timer in virtual time (expiry,
// DPC on the DPC thread, quiescence) and a spin lock round trip.
#include <benchmark/benchmark.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"

namespace {

struct PeriodicTimer {
    KTIMER timer;
    KDPC dpc;
    LONG count = 0;

    explicit PeriodicTimer(LONG periodMs) {
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ++static_cast<PeriodicTimer*>(c)->count; },
            this);
        KeInitializeTimerEx(&timer, NotificationTimer);
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(periodMs) * LONGLONG(plat::kTicksPerMs);
        KeSetTimerEx(&timer, due, periodMs, &dpc);
    }
    ~PeriodicTimer() {
        KeCancelTimer(&timer);
        plat::ResetKernel();
    }
};

// One advance per period: the cost a test pays for each period it steps through.
void BM_TimerPeriodPerAdvance(benchmark::State& state) {
    PeriodicTimer periodic(2);
    for (auto _ : state)
        plat::AdvanceTime(2 * plat::kTicksPerMs);
    if (periodic.count != LONG(state.iterations()))
        state.SkipWithError("a period was missed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerPeriodPerAdvance)->UseRealTime();

// Many periods in one advance: the cost of a period inside a long run of virtual time.
void BM_TimerPeriodInLongAdvance(benchmark::State& state) {
    constexpr LONG kPeriods = 1000;
    PeriodicTimer periodic(2);
    for (auto _ : state)
        plat::AdvanceTime(ULONGLONG(kPeriods) * 2 * plat::kTicksPerMs);
    if (periodic.count != LONG(state.iterations()) * kPeriods)
        state.SkipWithError("a period was missed");
    state.SetItemsProcessed(state.iterations() * kPeriods);
}
BENCHMARK(BM_TimerPeriodInLongAdvance)->UseRealTime();

void BM_SpinLockRoundTrip(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        benchmark::ClobberMemory();
        KeReleaseSpinLock(&lock, old);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLockRoundTrip);

}  // namespace
