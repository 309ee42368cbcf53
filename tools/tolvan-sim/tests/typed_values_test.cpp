// What a user types after tolvan-sim's options that take numbers: the whole text a number in
// range, or the refusal in words with status 2 before the machine boots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/tests/program_run.h"

namespace {

using simtest::ProgramRun;
using simtest::RunProgram;
using simtest::Says;

// Each row runs the program with one option and one bad value, then checks the exit status, that
// the message names the option, that it carries the row's own words, and that no boot line was
// printed.
TEST(TolvanSimTypedValues, ANumberThatIsNotWholeAndInRangeIsRefusedBeforeTheMachineBoots) {
    ptest::ScratchFolder folder("tolvan-sim-typed");
    // Ends with the opening quote, so a row adds its value and the closing quote. A match then
    // shows that the message repeats the whole text typed: "96000abc" must not come back as 96000.
    const std::string rate =
        "--rate takes the speaker's rate in Hz (8000 to 768000, such as "
        "96000), not \"";
    // Some rows fail by value: 7999 and 768001 lie one outside each end of the rate's range.
    // Others fail only by how they are written, since 0x17700 and 96e3 both equal 96000, which is
    // in range.
    const struct {
        std::string option, value, says;
    } cases[] = {
        {"--rate", "abc", rate + "abc\""},
        {"--rate", "5abc", rate + "5abc\""},
        {"--rate", "96000abc", rate + "96000abc\""},
        {"--rate", "", rate + "\""},
        {"--rate", "   ", rate + "   \""},
        {"--rate", "1e999", rate + "1e999\""},
        {"--rate", "96e3", rate + "96e3\""},
        {"--rate", "nan", rate + "nan\""},
        {"--rate", "inf", rate + "inf\""},
        {"--rate", "-0", rate + "-0\""},
        {"--rate", "0x17700", rate + "0x17700\""},
        {"--rate", "96000.5", rate + "96000.5\""},
        {"--rate", "7999", rate + "7999\""},
        {"--rate", "768001", rate + "768001\""},
        {"--rate", "99999999999999999999999", rate + "99999999999999999999999\""},
        {"--refuse-writes", "2:2:1x", "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
        {"--refuse-writes", "0x2:2:1", "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
        {"--refuse-writes", "2:2:256", "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
        {"--refuse-writes", "-0:2:1", "--refuse-writes takes UNIT:SELECTOR:CHANNEL"},
        {"--effects", "reverb=abc", "not \"abc\""},
        {"--effects", "reverb=5abc", "not \"5abc\""},
        {"--effects", "reverb=", "not \"\""},
        {"--effects", "reverb=1e1", "not \"1e1\""},
        {"--effects", "reverb=nan", "not \"nan\""},
        {"--effects", "reverb=inf", "not \"inf\""},
        {"--effects", "reverb=0x5", "not \"0x5\""},
        {"--effects", "reverb=99", "not \"99\""},
        {"--effects", "reverb=2.5", "not \"2.5\""},
    };
    for (const auto& c : cases) {
        // The brackets keep the empty and the blank value visible in a failure's trace.
        SCOPED_TRACE(c.option + " [" + c.value + "]");
        const ProgramRun run = RunProgram(folder, {c.option, c.value}, {.out = "-"});
        EXPECT_EQ(run.status, sim::kExitUsage) << run.output;
        EXPECT_TRUE(Says(run, "tolvan-sim: " + c.option)) << run.output;
        EXPECT_TRUE(Says(run, c.says)) << run.output;
        // The status alone would not show when the refusal came; the absence of this boot line
        // does.
        EXPECT_FALSE(Says(run, "kernel layer up")) << run.output;
    }
}

}  // namespace
