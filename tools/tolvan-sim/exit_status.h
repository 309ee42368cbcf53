// tolvan-sim's exit statuses, which the README lists.
#pragma once

namespace sim {

enum ExitStatus : int {
    kExitRan = 0,      // the machine did its job and shut its kernel layer down without leaks
    kExitFailed = 1,   // a step failed: the programme, the recording, a control, the kernel layer
    kExitUsage = 2,    // the command line, or a file it names, cannot be taken
    kExitRefused = 3,  // the driver refused the headset; its cause is printed beside the status
};

}  // namespace sim
