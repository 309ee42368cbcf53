// A panel whose main window cannot be built from its skin says which file and why, and ends with a
// failure: the main window's markup file missing, empty, binary, cut short or over the reader's
// limit. The program runs from a damaged copy of its install image, on the headless screen,
// without a headset (/d).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-panel/tests/panel_process.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the panel from `image` on a fresh machine root; its exit status (-1 when it did not end
// within a minute) and what it wrote to stderr.
int RunPanel(const fs::path& image, const fs::path& root, std::string* errors) {
    fs::create_directories(root);
    const std::string log = (root / "stderr.log").string();
    const pid_t pid =
        panel_process::Start({"/d"},
                             {"TOLVAN_ROOT=" + root.string(),
                              "TOLVAN_PANEL_IMAGE=" + image.string(), "TOLVAN_WINDOWS=headless"},
                             log);
    if (pid < 0)
        return -1;
    const int raw = panel_process::WaitForEnd(pid);
    int status = -1;
    if (raw == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    *errors = ReadAll(log);
    return status;
}

TEST(BrokenSkin, AMainWindowThatCannotBeBuiltIsNamedWithItsReasonAndFails) {
    ptest::ScratchFolder scratch("broken-skin");
    const fs::path image = fs::path(scratch.Path()) / "image";
    fs::copy(TOLVAN_PANEL_IMAGE, image, fs::copy_options::recursive);
    const fs::path markup = image / "Skin" / "Tolvan2" / "MainWindow.zml";
    const std::string good = ReadAll(markup);
    ASSERT_FALSE(good.empty());
    std::string binary;
    for (int i = 0; i < 3000; ++i)
        binary.push_back(char((i * 7919 + 13) % 256));
    const struct {
        const char* what;
        bool present;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"missing", false, "", "cannot be read: Error opening file"},
        {"empty", true, "", "cannot be read: File is empty"},
        {"binary", true, binary, "cannot be read: "},
        {"cut short", true, good.substr(0, good.size() / 2), "cannot be read: "},
        {"over the reader's limit", true, good + std::string(0x400000, ' '),
         "cannot be read: File too large"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(markup);
        if (c.present)
            std::ofstream(markup, std::ios::binary)
                .write(c.bytes.data(), std::streamsize(c.bytes.size()));
        std::string errors;
        const int status =
            RunPanel(image, fs::path(scratch.Path()) / ("root" + std::to_string(run++)), &errors);
        EXPECT_NE(status, 0) << errors;
        EXPECT_NE(status, -1) << "the panel did not end";
        EXPECT_NE(errors.find("the main window could not be built from the skin"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("\\Skin\\Tolvan2\\MainWindow.zml"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
}

}  // namespace
