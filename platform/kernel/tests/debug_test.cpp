/*
 * Checks the kernel debug print calls: the Microsoft format conventions, the status they return
 * and where the text goes. Most tests read the output through a ScopedDebugCapture, which also
 * receives text printed by other threads. The last test needs a process of its own, because the
 * choice to write to stderr is made once, at the first print.
 */
#include "platform/kernel/debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/kernel/rtl_string.h"

namespace {

TEST(DbgPrint, FormatsWithTheMicrosoftNarrowConventions) {
    plat::ScopedDebugCapture capture;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"HeadSet");
    ANSI_STRING id = RTL_CONSTANT_STRING("USB\\VID_1");
    DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", 3);
    DbgPrint("%s/%ws/%S/%hs\n", "narrow", u"wide", u"Wide", "hs");
    // Both conversions take a pointer to a counted string: %wZ a UNICODE_STRING, %Z an
    // ANSI_STRING.
    DbgPrint("%wZ %Z\n", &name, &id);
    // The doubled parentheses pass the format and its arguments to the macro as a single argument.
    KdPrint(("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", 7, 4));
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_TRACE_LEVEL, "level %u", 2u);
    const std::vector<std::string> expected = {
        "Remove Miniport Failed StreamEngine ulIdx = 3",
        "narrow/wide/Wide/hs",
        "HeadSet USB\\VID_1",
        "0 != lBufSize(7) Div m_CurrentWaveFormat.Format.nBlockAlign(4) ",
        "level 2",
    };
    // Lines are split at newlines, and the last print counts as a line although it has none.
    EXPECT_EQ(capture.Lines(), expected);
}

TEST(DbgPrint, CapturesNestAndSeeOtherThreads) {
    plat::ScopedDebugCapture outer;
    DbgPrint("before\n");
    {
        plat::ScopedDebugCapture inner;
        std::thread([] { DbgPrint("from a system thread\n"); }).join();
        EXPECT_EQ(inner.Text(), "from a system thread\n");
        inner.Clear();
        EXPECT_EQ(inner.Text(), "");
    }
    DbgPrint("after");
    // The outer capture also received what was printed while the inner one was active, and
    // clearing the inner one took nothing away from it.
    EXPECT_EQ(outer.Text(), "before\nfrom a system thread\nafter");
}

TEST(DbgPrint, InvalidFormatsPrintNothing) {
    plat::ScopedDebugCapture capture;
    EXPECT_EQ(DbgPrint(nullptr), ULONG(STATUS_INVALID_PARAMETER));
    int count = 0;
    // %n prints nothing but stores a count through its pointer; the whole format is refused with
    // an error status.
    EXPECT_EQ(DbgPrint("%n", &count), ULONG(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(DbgPrint("ok"), ULONG(STATUS_SUCCESS));
    EXPECT_EQ(capture.Text(), "ok");
}

TEST(DbgPrintDeathTest, TheEnvironmentVariableSendsOutputToStderr) {
    // A fresh process reads the variable once, at the first print.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the child process starts so that the child inherits it, and removed afterwards so
    // that later tests do not.
    setenv("TOLVAN_DBGPRINT", "1", 1);
    EXPECT_EXIT(
        {
            DbgPrint("to stderr %d\n", 5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "to stderr 5");
    unsetenv("TOLVAN_DBGPRINT");
}

}  // namespace
