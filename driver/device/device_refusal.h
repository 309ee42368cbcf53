// A device the driver refuses to start is told in words in the debug output, beside the status
// the start fails with: the status stays the one the driver's rules give, and one debug line per
// cause says which rule refused it, "TOLVANMZ4: refused: feature unit 11 has a volume control but
// no mute". The tools that run the machine show these lines with the status.
//
//   DbgPrint(TOLVAN_REFUSED "feature unit %u has no mute control\n", id);
#pragma once

#define TOLVAN_REFUSED "TOLVANMZ4: refused: "

// A stream the driver cannot open on the device is told the same way, "TOLVANMZ4: stream refused:
// 96000 Hz on 2 channel(s) of 2 bytes needs 384-byte packets; the endpoint carries 248 at full
// speed", where the status alone would blame the format a program asked for.
#define TOLVAN_STREAM_REFUSED "TOLVANMZ4: stream refused: "
