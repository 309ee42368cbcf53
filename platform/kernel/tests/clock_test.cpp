/*
 * Checks the kernel clock in its two modes: virtual time, which moves only when a test advances or
 * jumps it, and real time, which follows the host. Interrupt time, counted in 100 ns units, is the
 * reference against which system time, the performance counter, the tick count and timer expiry
 * are compared. Switching modes must never move it backwards, while a kernel reset returns it to
 * zero in virtual mode.
 */
#include "platform/kernel/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/testing/kernel_test.h"

using namespace std::chrono_literals;

namespace {

class Clock : public ktest::KernelTest {};

TEST_F(Clock, VirtualTimeStandsStillUntilAdvanced) {
    EXPECT_EQ(plat::GetTimeMode(), plat::TimeMode::Virtual);
    const ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(KeQueryInterruptTime(), start);
    plat::AdvanceTime(1500ms);
    // 1500 ms is 1500 * 10,000 = 15,000,000 units of 100 ns.
    EXPECT_EQ(KeQueryInterruptTime(), start + 15000000);
    // A plain integer is taken as 100 ns units, so time can move by less than one tick.
    plat::AdvanceTime(ULONGLONG(7));
    EXPECT_EQ(KeQueryInterruptTime(), start + 15000007);
}

TEST_F(Clock, OneClockBehindEveryView) {
    // Three ticks and a remainder: from zero this is 3 * 156250 + 5 = 468755 units, and the tick
    // count below must round down to 3. The test depends on the clock starting at zero.
    plat::AdvanceTime(ULONGLONG(3) * KeQueryTimeIncrement() + 5);
    const ULONGLONG interrupt = KeQueryInterruptTime();

    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(ULONGLONG(system.QuadPart), plat::kVirtualBootSystemTime + interrupt);

    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    // At 10,000,000 counts a second one count is 100 ns, so the counter and interrupt time are the
    // same number.
    EXPECT_EQ(ULONGLONG(counter.QuadPart), interrupt);

    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(ticks.QuadPart, 3);
}

TEST_F(Clock, RealTimeFollowsTheHostAndCarriesOn) {
    // Moves virtual time ahead first, so a switch to real time that lost this offset would show as
    // time running backwards.
    plat::AdvanceTime(10s);
    const ULONGLONG before = KeQueryInterruptTime();
    plat::SetTimeMode(plat::TimeMode::Real);
    EXPECT_EQ(plat::GetTimeMode(), plat::TimeMode::Real);
    ULONGLONG now = KeQueryInterruptTime();
    EXPECT_GE(now, before);
    // The host clock moves on its own (a bounded spin, no sleep).
    for (int i = 0; i < 100000000 && KeQueryInterruptTime() == now; ++i) {
    }
    EXPECT_GT(KeQueryInterruptTime(), now);

    // System time follows the host's wall clock.
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // Windows counts system time from 1601 and the host from 1970, which is 11644473600 seconds
    // later. Dividing nanoseconds by 100 gives the kernel's units.
    const LONGLONG host = LONGLONG(11644473600LL * 10000000LL) +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
    // The two clocks are read one after the other, so they are only required to agree within a
    // second.
    EXPECT_LT(std::abs(system.QuadPart - host), LONGLONG(plat::kTicksPerSecond));

    plat::SetTimeMode(plat::TimeMode::Virtual);
    now = KeQueryInterruptTime();
    // Virtual time resumes from where real time had got to, not from the value before the switch.
    EXPECT_GE(now, before);
    EXPECT_EQ(KeQueryInterruptTime(), now);  // standing still again
}

TEST_F(Clock, RealTimeTimerExpiresOnItsOwn) {
    plat::SetTimeMode(plat::TimeMode::Real);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Read before the timer is set, so the due time cannot lie before start + 2 ms. Nothing
    // advances the clock here, so only the host's time can end the wait.
    const ULONGLONG start = KeQueryInterruptTime();
    KeSetTimer(&timer, ktest::Relative(2 * plat::kTicksPerMs), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(KeQueryInterruptTime(), start + 2 * plat::kTicksPerMs);
}

// A jump is the time a host held the machine off its processors: nothing ran in it, and a timer
// that fell due meanwhile expires late, when the kernel next runs, its DPC seeing the late time.
TEST_F(Clock, AJumpRunsWhatFellDueInItLate) {
    KTIMER timer;
    KDPC dpc;
    ULONGLONG ranAt = 0;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            *static_cast<ULONGLONG*>(context) = KeQueryInterruptTime();
        },
        &ranAt);
    const ULONGLONG start = KeQueryInterruptTime();
    KeSetTimer(&timer, ktest::Relative(2 * plat::kTicksPerMs), &dpc);
    plat::JumpTime(5 * plat::kTicksPerMs);
    EXPECT_EQ(KeQueryInterruptTime(), start + 5 * plat::kTicksPerMs);
    // The timer is already 3 ms overdue but not signalled: the jump moves the clock without
    // running anything.
    EXPECT_EQ(KeReadStateTimer(&timer), FALSE);
    plat::RunUntilIdle();
    EXPECT_EQ(KeReadStateTimer(&timer), TRUE);
    // The DPC reads 5 ms after the start, the time it really ran, not the 2 ms at which it was
    // due.
    EXPECT_EQ(ranAt, start + 5 * plat::kTicksPerMs);
}

TEST_F(Clock, ResetPutsTheClockBackToBoot) {
    plat::AdvanceTime(1s);
    plat::ResetKernel();
    EXPECT_EQ(KeQueryInterruptTime(), 0u);
    EXPECT_EQ(plat::GetTimeMode(), plat::TimeMode::Virtual);
}

}  // namespace
