// The surprise-removal soak: the headset pulled out mid-stream, again and again, on the
// simulated machine with the real driver loaded.
//
// Each cycle plugs the headset in (the default one, or the class 2.0 headset), switches effects on
// as a configuration client does (on the default headset four on the speaker and two on the
// microphone; on the others what their feature records offer), plays a tone and records the
// microphone for a random time, pulls the headset out while both stream, lets the applications
// close afterwards (as they do once they hear the device went), and checks what a removal must
// leave behind: no transfer pending on the bus, as many system threads as before the plug, the
// pool holding exactly what it held before the plug, and a removal that took no longer than its
// limit (500 ms unless told). After the last cycle the headset is plugged in once more and must
// play: its DAC hears the tone.
//
// With an ASIO client, music software streams in place of the two applications: a client process
// that opens the ASIO interface, takes shared buffers for every channel, starts them and follows
// them, playing the tone, until the headset is pulled out; it then closes its file and ends. The
// removal must also leave no buffer mapped into any process. The default headset then carries
// the maker's chip in its ASIO mode; the class 2.0 headset offers ASIO as it is.
//
// Every cycle logs its steps with the kernel time they were taken at: the machine's own steps
// (plug, AddDevice, start, removal and their statuses), the soak's (effects, opens, how long it
// streamed, the checks) and the driver's debug output. A cycle that fails prints that log, so a
// failure that comes once in a thousand cycles shows how it came about.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace soak {

struct Options {
    uint32_t cycles = 20;
    bool realTime = false;
    uint32_t seed = 1;
    // Each cycle streams for a time drawn evenly from [minStreamMs, maxStreamMs].
    uint32_t minStreamMs = 10;
    uint32_t maxStreamMs = 400;
    bool verbose = false;  // every cycle's log, not only a failed one's
    // A removal (the pull to the device gone) that takes longer fails its cycle: nothing the
    // driver does at a removal should wait that long (a recovery that held the stream did 5 s).
    uint32_t removalLimitMs = 500;
    // The headset each cycle plugs in: "default" or "hires" (the class 2.0 headset).
    std::string headset = "default";
    bool asio = false;  // an ASIO client streams in place of the applications
};

// The headsets --headset names.
inline constexpr const char* kSoakHeadsets[] = {"default", "hires"};

struct Figures {
    uint32_t cycles = 0;          // cycles run
    uint32_t failures = 0;        // cycles with at least one problem
    uint32_t leaks = 0;           // cycles whose removal left pool blocks behind
    double slowestRemovalMs = 0;  // from the pull to the removal's end, in the clock's time
    bool lastPlayOk = false;
    double lastPlayDb = -200;  // the replugged headset's DAC level, dB of full scale
};

// What one cycle did, line by line, with the times ("   12.345 ms  start: 0x00000000 ...").
class CycleLog {
public:
    explicit CycleLog(ULONGLONG start) : start_(start) {}
    void Add(const std::string& line);
    void AddAt(ULONGLONG time, const std::string& line);
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    ULONGLONG start_;
    std::vector<std::string> lines_;
};

class RemovalSoak {
public:
    // The speaker's and the microphone's effects each cycle switches on (tolvan-sim's names):
    // on the default headset, on the class 2.0 headset, and on the chip of the ASIO headset.
    static constexpr const char* kEffects =
        "eq=on,virtualbass=on,voiceclarity=on,clarivex=on,mic.enc=on,mic.noisereduction=on";
    static constexpr const char* kHiresEffects = "eq=on,virtualbass=on,voiceclarity=on,clarivex=on";
    static constexpr const char* kAsioChipEffects = "eq=on,karaoke=on,mic.effect=on";
    // How often the applications wake to top up and empty their buffers.
    static constexpr uint32_t kAppWakeMs = 10;
    // The tone played: 1 kHz at a quarter of full scale, 48 kHz 16-bit stereo.
    static constexpr double kToneHz = 1000;
    static constexpr double kToneAmplitude = 0.25;

    // The machine's root must be chosen and the clock's mode set before.
    explicit RemovalSoak(const Options& options);
    ~RemovalSoak();

    // Loads the driver, runs the cycles and the last play, unplugs and unloads; progress and the
    // logs of failed cycles go to stdout. False when anything failed (the figures say what).
    bool Run();
    const Figures& Result() const { return figures_; }

private:
    bool Cycle(uint32_t index);
    bool LastPlay();
    // Plugs the headset of the options in.
    NTSTATUS Plug();
    const char* Effects() const;
    // Plays the tone and records for `ms`; what it saw goes into the log.
    void Stream(uint32_t ms, CycleLog& log, std::vector<std::string>& problems);
    // An ASIO client streams for `ms`, then the headset is pulled out and the client closes.
    void StreamAsio(uint32_t ms, CycleLog& log, std::vector<std::string>& problems);
    // Pulls the headset out while the clients stream.
    void PullOut(CycleLog& log, std::vector<std::string>& problems);
    // The machine's log lines since `from`, with their times, into `log`.
    void TakeMachineSteps(size_t from, CycleLog& log);
    void Print(const std::string& title, const CycleLog& log,
               const std::vector<std::string>& problems);

    Options options_;
    Figures figures_;
    std::mt19937 random_;
    std::vector<uint8_t> tone_;  // one second, seamless when repeated
    size_t toneAt_ = 0;
    sim::Machine* machine_ = nullptr;
};

}  // namespace soak
