// Where tolvan-sim's output cannot go: folders that cannot take it stop the run before the machine
// boots, with the folder and the system's reason; files that cannot be written later are said
// with the system's reason, and the run ends as a failed step, not as a refused headset.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/tests/program_run.h"

namespace {

using simtest::RunProgram;
using simtest::Says;

// A file system of 600 KiB (a tmpfs) at "small" in the folder while it lives, where the test may
// mount one (root may, in CI).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const ptest::ScratchFolder& folder) : path_(folder.Host("small")) {
        folder.MakeDirs("small");
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=600k") == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

TEST(TolvanSimOutputPlaces, AFolderThatCannotTakeTheOutputStopsTheRunBeforeTheMachineBoots) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    folder.WriteBytes("a-file", "not a folder");
    const std::string underAFile = folder.Host("a-file/out");
    // A folder its user cannot write in: one of its own without write permission, or, for root,
    // whom permissions do not stop, the kernel's own /sys.
    std::string readOnly = "/sys";
    if (geteuid() != 0) {
        folder.MakeDirs("read-only");
        readOnly = folder.Host("read-only");
        chmod(readOnly.c_str(), 0555);
    }
    const struct {
        const char* what;
        simtest::RunPlace place;
        std::string says;
    } cases[] = {
        {"an output folder under a file",
         {.out = underAFile},
         "tolvan-sim: --out " + underAFile + ": cannot make the folder (Not a directory)"},
        {"an output folder that cannot be written",
         {.out = readOnly},
         "tolvan-sim: --out " + readOnly + ": cannot write in the folder (Permission denied)"},
        {"a machine's root under a file",
         {.root = underAFile},
         "tolvan-sim: the machine's root (TOLVAN_ROOT) " + underAFile +
             ": cannot make the folder (Not a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const simtest::ProgramRun run = RunProgram(folder, {}, c.place);
        EXPECT_EQ(run.status, sim::kExitUsage) << run.output;
        EXPECT_TRUE(Says(run, c.says)) << run.output;
        EXPECT_FALSE(Says(run, "kernel layer up")) << run.output;
    }
}

// Files of the output folder that are a full disk (links to /dev/full): nothing is left that
// passes for a recording, each file says why it was not written, and the controls check, which
// reads the bus capture, is said to be skipped.
TEST(TolvanSimOutputPlaces, FilesOnAFullDiskAreSaidWithTheReason) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const std::string wav = simtest::ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    folder.MakeDirs("out");
    const std::string out = folder.Host("out");
    for (const char* file : {"dac.wav", "report.txt", "report.png", "microphone.wav", "usb.pcap"})
        ASSERT_EQ(symlink("/dev/full", (out + "/" + file).c_str()), 0) << file;
    const simtest::ProgramRun run = RunProgram(folder, {"--play", wav, "--mic", wav}, {.out = out});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    for (const std::string& says :
         {"tolvan-sim: cannot write " + out +
              "/usb.pcap (No space left on device); the bus is not "
              "captured",
          out + "/dac.wav: cannot write it (System error : No space left on device",
          out + "/microphone.wav: cannot write it (System error : No space left on device",
          std::string("controls check skipped: the bus is not captured"),
          std::string("no pool leaks")})
        EXPECT_TRUE(Says(run, says)) << says << "\n" << run.output;
    EXPECT_FALSE(Says(run, "bus events captured")) << run.output;
    for (const char* file : {"dac.wav", "microphone.wav", "usb.pcap"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out + "/" + file)))
            << file;
}

// A disk that fills while the machine runs: each file may grow to a limit, past which the system
// refuses the write ("File too large"). At 1 MiB the driver's package fits, the bus capture
// stops with the number of events it holds and the reason, and the controls check does not read
// the requests it lost as controls the driver keeps in software. At 64 KiB the driver's package
// does not fit: the headset cannot start, and that is said as what it is, not as a refusal of the
// headset, whether the run plays or serves the machine.
TEST(TolvanSimOutputPlaces, ADiskThatFillsDuringTheRunIsSaidAsWhatFailed) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const struct {
        std::vector<std::string> arguments;
        long limit;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } cases[] = {
        {{},
         1024 * 1024,
         {"/usb.pcap: the bus capture stopped after ", "events: cannot write it (File too large)",
          "stopped (File too large): what reached the wire is not known", "no pool leaks"},
         {"applies it in software", "bus events captured", "the driver refused the headset"}},
        {{},
         64 * 1024,
         {"QziFltr.dll not installed: cannot copy",
          "the headset's device did not start (0xC0000001 STATUS_UNSUCCESSFUL: ",
          "the driver's package was not installed (said above)", "no pool leaks"},
         {"the driver refused the headset"}},
        {{"--serve"},
         64 * 1024,
         {"the driver's package was not installed (said above)",
          "the machine did not come up to be served"},
         {"the driver refused the headset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const simtest::ProgramRun run = RunProgram(folder, c.arguments, {.fileSizeLimit = c.limit});
        EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
        for (const std::string& says : c.says)
            EXPECT_TRUE(Says(run, says)) << says << "\n" << run.output;
        for (const std::string& never : c.never)
            EXPECT_FALSE(Says(run, never)) << never << "\n" << run.output;
    }
}

// A machine's disk that takes the driver's package but not the registry's growth (each file held
// to 400 KiB, or a root on a file system of 600 KiB where one may be mounted): the headset that
// cannot start is not said to be refused by the driver; where the run ends it says that the
// registry could not be written, with its file and the system's reason, and ends as a failed
// step, whether it plays or serves the machine.
TEST(TolvanSimOutputPlaces, ARegistryTheDiskCannotTakeIsSaidWhereTheRunEnds) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--serve"}}) {
        SCOPED_TRACE(arguments.empty() ? "run" : "served");
        const std::string root = folder.Host(arguments.empty() ? "run-root" : "served-root");
        const simtest::ProgramRun run =
            RunProgram(folder, arguments, {.root = root, .fileSizeLimit = 400 * 1024});
        EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
        for (const std::string& says :
             {"the machine's registry could not be written: cannot write " + root +
                  "/registry.db (File too large)",
              std::string("writing the machine's registry failed")})
            EXPECT_TRUE(Says(run, says)) << says << "\n" << run.output;
        EXPECT_FALSE(Says(run, "the driver refused the headset")) << run.output;
    }

    const SmallFileSystem fileSystem(folder);
    if (!fileSystem.Mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << fileSystem.Why() << ")";
    }
    const std::string& small = fileSystem.Path();
    const simtest::ProgramRun run = RunProgram(folder, {}, {.root = small + "/root"});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    EXPECT_TRUE(Says(run, "the machine's registry could not be written: cannot write " + small +
                              "/root/registry.db (No space left on device)"))
        << run.output;
    EXPECT_FALSE(Says(run, "the driver refused the headset")) << run.output;
}

// Whether a bus capture is whole: its header, then records each of which ends within the file,
// the last at its end.
bool CaptureIsWhole(const std::string& path, size_t* records) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    *records = 0;
    size_t at = 24;
    while (at + 16 <= bytes.size()) {
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at + 8, 4);
        at += 16 + length;
        ++*records;
    }
    return bytes.size() >= 24 && at == bytes.size();
}

// What a run that met a full disk leaves in its output folder: each file whole or not there; the
// bus capture up to its last whole record, and said so.
void ExpectNothingLeftInPart(const simtest::ProgramRun& run, long limit) {
    for (const auto& entry : std::filesystem::directory_iterator(run.out)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const uintmax_t size = entry.file_size();
        EXPECT_GT(size, 0u);
        if (limit > 0) {
            EXPECT_LT(size, uintmax_t(limit));
        }
        if (name == "usb.pcap") {
            size_t records = 0;
            EXPECT_TRUE(CaptureIsWhole(entry.path().string(), &records));
            EXPECT_TRUE(Says(run, "/usb.pcap ends at its last whole record: it keeps the first " +
                                      std::to_string(records) + " events\n"))
                << run.output;
        }
    }
}

// A run whose playback fails into an output folder that holds an earlier run's files: none of
// them is left beside the new report to pass for this run's (the recording, which runs, writes its
// own), the run says which it removed, and a file of the user's there stays.
TEST(TolvanSimOutputPlaces, AnEarlierRunsFilesAreNotLeftToPassForThisRunsOwn) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const std::string wav = simtest::ShortProgramme(folder);
    ASSERT_FALSE(wav.empty());
    const std::string out = folder.Host("out");
    for (const char* earlier : {"dac.wav", "report.png", "report.txt", "microphone.wav",
                                "dac-2.dsf", "dac-holes.txt", "notes.txt"})
        folder.WriteBytes(std::string("out/") + earlier, "an earlier run's");
    // The default headset does not run at 96 kHz: the playback fails.
    const simtest::ProgramRun run =
        RunProgram(folder, {"--play", wav, "--mic", wav, "--rate", "96000"}, {.out = out});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    EXPECT_TRUE(Says(run,
                     "tolvan-sim: an earlier run's dac-2.dsf, dac-holes.txt, dac.wav, "
                     "microphone.wav, report.png, report.txt in " +
                         out + " removed"))
        << run.output;
    for (const char* gone : {"dac.wav", "report.png", "dac-2.dsf", "dac-holes.txt"})
        EXPECT_FALSE(std::filesystem::exists(out + "/" + gone)) << gone;
    EXPECT_NE(folder.ReadBytes("out/report.txt").find("failed"), std::string::npos);
    EXPECT_NE(folder.ReadBytes("out/microphone.wav"), "an earlier run's");
    EXPECT_EQ(folder.ReadBytes("out/notes.txt"), "an earlier run's");
}

// A size limit on the files a process writes (ulimit -f) is a full disk to it: the run is not
// ended by the limit's signal but says each write that failed ("File too large") with the status
// of a failed step, keeps what it printed before, and leaves no file cut short.
TEST(TolvanSimOutputPlaces, AFileSizeLimitIsAWriteThatFailsAndLeavesNoFileInPart) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const long limit = 1024 * 1024;
    const simtest::ProgramRun run = RunProgram(folder, {}, {.fileSizeLimit = limit});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    for (const std::string says :
         {"tolvan-sim: kernel layer up", "(File too large)", "no pool leaks"})
        EXPECT_TRUE(Says(run, says)) << says << "\n" << run.output;
    ExpectNothingLeftInPart(run, limit);
}

// An output folder the run made and could not write in is taken away again with the refusal.
TEST(TolvanSimOutputPlaces, AFolderTheRunMadeAndCouldNotWriteInIsRemoved) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const std::string out = folder.Host("made/for/out");
    const simtest::ProgramRun run = RunProgram(folder, {}, {.out = out, .fileSizeLimit = 1024});
    EXPECT_EQ(run.status, sim::kExitUsage) << run.output;
    EXPECT_TRUE(
        Says(run, "tolvan-sim: --out " + out + ": cannot write in the folder (File too large)"))
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(folder.Host("made"))) << run.output;
}

// A small file system as the output folder (a tmpfs of 600 KiB, mounted where the test may): the
// disk fills in the middle of the run; then, full, it takes no new output folder nor machine root,
// and what the runs made is gone again. Mounting needs the right to (root in CI).
TEST(TolvanSimOutputPlaces, ASmallFileSystemThatFillsLeavesNoFileInPartAndNoFolderMade) {
    ptest::ScratchFolder folder("tolvan-sim-places");
    const SmallFileSystem fileSystem(folder);
    if (!fileSystem.Mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << fileSystem.Why() << ")";
    }
    const std::string& small = fileSystem.Path();

    const simtest::ProgramRun run = RunProgram(folder, {}, {.out = small + "/out"});
    EXPECT_EQ(run.status, sim::kExitFailed) << run.output;
    EXPECT_TRUE(Says(run, "(No space left on device)")) << run.output;
    EXPECT_TRUE(Says(run, "no pool leaks")) << run.output;
    ExpectNothingLeftInPart(run, 0);

    // Full to the last block.
    {
        std::ofstream fill(small + "/fill", std::ios::binary);
        const std::vector<char> block(4096, 0);
        while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
        }
    }
    const std::string out = small + "/new/out";
    const simtest::ProgramRun outRun = RunProgram(folder, {}, {.out = out});
    EXPECT_EQ(outRun.status, sim::kExitUsage) << outRun.output;
    EXPECT_TRUE(Says(outRun, "tolvan-sim: --out " + out +
                                 ": cannot write in the folder (No space left on device)"))
        << outRun.output;
    EXPECT_FALSE(std::filesystem::exists(small + "/new"));
    const std::string root = small + "/machines/root";
    const simtest::ProgramRun rootRun = RunProgram(folder, {}, {.root = root});
    EXPECT_EQ(rootRun.status, sim::kExitUsage) << rootRun.output;
    EXPECT_TRUE(Says(rootRun, "tolvan-sim: the machine's root (TOLVAN_ROOT) " + root +
                                  ": cannot write in the folder (No space left on device)"))
        << rootRun.output;
    EXPECT_FALSE(std::filesystem::exists(small + "/machines"));
}

}  // namespace
