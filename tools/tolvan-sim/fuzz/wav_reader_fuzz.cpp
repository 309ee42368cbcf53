// tolvan-sim's readers of the sound files a user gives it (--play, --mic): any bytes are read as a
// programme and as a microphone signal, or refused with a message naming the file; what is read
// is whole frames of the format it claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/tolvan-sim/microphone_recording.h"
#include "tools/tolvan-sim/programme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a file that only this process sees, read by its name as the tool reads one.
    const int fd = memfd_create("sound", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != ssize_t(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    sim::Programme programme;
    std::string error;
    if (sim::ReadProgramme(path, &programme, &error)) {
        const WAVEFORMATEX& wave = programme.format.WaveFormatExt.Format;
        if (wave.nChannels == 0 || wave.nBlockAlign == 0 ||
            programme.bytes.size() % wave.nBlockAlign != 0 || programme.bytes.empty() ||
            programme.FirstAudibleByte() > programme.bytes.size() ||
            !std::isfinite(programme.Seconds()))
            abort();
    } else if (error.find(path) == std::string::npos) {
        abort();
    }
    sim::MicrophoneSignal signal;
    error.clear();
    if (sim::ReadMicrophoneSignal(path, &signal, &error)) {
        if (signal.channels == 0 || signal.rate == 0 || signal.samples.empty() ||
            signal.samples.size() % signal.channels != 0)
            abort();
    } else if (error.find(path) == std::string::npos) {
        abort();
    }
    close(fd);
    return 0;
}
