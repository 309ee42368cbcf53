// What a user types after tolvan-asio's --frames: a whole number of frames or the refusal in
// words with status 2, before any device is opened; the driver's own range bounds it after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"

namespace {

using stest::Child;

TEST(TolvanAsioTypedValues, ABufferSizeThatIsNotAWholeNumberIsRefusedInWords) {
    ptest::ScratchFolder root("asio-typed-values");
    setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
    const std::string refusal =
        "tolvan-asio: --frames takes a buffer size, a whole number of frames (samples in DSD) "
        "such as 128, not \"";
    int run = 0;
    for (const std::string frames :
         {"abc", "5abc", "", "   ", "1e999", "1e2", "nan", "inf", "-0", "0", "-128", "0x80", "12.5",
          "4294967296", "99999999999999999999999"}) {
        for (const bool dsd : {false, true}) {
            SCOPED_TRACE("[" + frames + "]" + (dsd ? " dsd" : ""));
            std::vector<std::string> args = {TOLVAN_ASIO, "play"};
            if (dsd)
                args.push_back("--dsd");
            args.insert(args.end(), {root.Host("any"), "--frames", frames});
            Child tool;
            ASSERT_TRUE(tool.Start(args, root.Host("tool" + std::to_string(run++) + ".log")));
            EXPECT_EQ(tool.Wait(), 2) << tool.Output();
            EXPECT_NE(tool.Output().find(refusal + frames + "\"\n"), std::string::npos)
                << tool.Output();
        }
    }
    unsetenv("TOLVAN_ROOT");
}

}  // namespace
