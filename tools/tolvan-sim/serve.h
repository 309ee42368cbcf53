// tolvan-sim --serve: the machine with its headset runs until it is told to stop (SIGINT or
// SIGTERM), serving user-mode programs of other processes (the panel, tools) through the
// gateway's socket in the machine's root, as the driver serves them through its device
// interfaces on Windows. The headset's microphone plays the signal given with --mic, from its start
// each time a program starts listening to it, then silence, on the headset's own clock (a restart
// of the stream in the middle, as a loaded machine's recovery makes, does not take it back to its
// start); without one it plays the headset's own tone. At the stop it writes what the headset's
// headphones or speakers played (at its volume and mute, every channel) in the output folder,
// each headset plugged in during the session and each format its stream ran in to a file of its
// own under that format (dac.wav, then dac-2.wav, dac-3.dsf, ...: dac_files.h), where each
// recording has holes (frames sent too late to be played, and the restarts of the stream) beside
// it (dac-holes.txt, dac-2-holes.txt, ...), and reports the headset's volume, so that a program's
// changes can be followed to the device.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/headset/audio_device10.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/microphone_recording.h"

namespace sim {

// Pulls the served headset out, and plugs it back in at the next.
inline constexpr int kPlugSignal = SIGPWR;

// Serves the machine with the headset plugged in. The exit status: kExitRefused when the driver
// refused the headset, kExitFailed when the machine did not come up otherwise, the socket could
// not be served or the driver refused the headset plugged back in. `microphone` may be null (the
// headset's own tone). While it serves, SIGUSR1 and SIGUSR2 turn the headset's volume knob one
// detent down and up, as a person at the headset does, so that programs can be seen to follow a
// change made on the device itself; kPlugSignal pulls the headset out and, sent again, plugs a
// new one of the same kind back in, so that programs can be seen to follow its removal and
// arrival. What the headset played is kept from every headset plugged in, in order; a file of it
// that cannot be written whole is removed and said, and ends the run as a failed one (named in
// `failedSteps`, when given, for the run's last line).
// `prepare`, when given, runs once the headset has started and before the machine is served (the
// effects and the device rate the command line asks for); false ends the run as a failed one.
int ServeMachine(const HeadsetChoice& headset, const MicrophoneSignal* microphone,
                 const std::string& outDir, const std::function<bool(Machine&)>& prepare = nullptr,
                 std::vector<std::string>* failedSteps = nullptr);

}  // namespace sim
