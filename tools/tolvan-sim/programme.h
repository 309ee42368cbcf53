// The programme tolvan-sim plays through the driver: a WAV file (anything libsndfile reads,
// handed to the driver in the file's own sample format: 8, 16, 24 or 32-bit PCM, 32 or 64-bit
// float; compressed encodings decoded to 16-bit PCM as a player would), or a generated default
// of tones and a sweep. WAV writing for the recordings the tool makes lives here too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ks/ksmedia.h"

namespace sim {

struct Programme {
    std::string name;  // the file, or "the default programme"
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    std::vector<uint8_t> bytes;  // interleaved frames in `format`

    uint64_t Frames() const;
    double Seconds() const;
    // Byte offset of the first frame with a sample at or above -48 dBFS (the size when none).
    uint64_t FirstAudibleByte() const;
};

// Reads a sound file; false with a message naming the file when libsndfile cannot read it or it
// holds nothing to play.
bool ReadProgramme(const std::string& path, Programme* programme, std::string* error);

// Why the sound-file library could not open `path`, in the tool's words: no such file, a folder,
// one the user may not read, or a file in no format the library reads.
std::string SoundFileRefusal(const std::string& path);

// The programme as `bits`-bit PCM (16, 24 or 32) at `rate`, as an application's audio stack
// converts a file to a format the device's pin offers: samples beyond full scale are clipped, and
// a rate change goes through a windowed-sinc resampler whose passband ends just below the lower
// rate's Nyquist frequency, so nothing above it folds back.
Programme ConvertProgramme(const Programme& programme, DWORD rate, WORD bits);

// 48 kHz 16-bit stereo, about four seconds at -6 dBFS with short fades: a 1 kHz tone on both
// channels, 440 Hz on the left alone, 880 Hz on the right alone, then a logarithmic sweep from
// 20 Hz to 20 kHz on both.
Programme DefaultProgramme();

// Writes interleaved little-endian PCM samples of `bytesPerSample` (1 unsigned, 2, 3 or 4
// signed) as a WAV file of the same width; false with a message.
bool WritePcmWav(const std::string& path, const std::vector<uint8_t>& data, int channels, int rate,
                 int bytesPerSample, std::string* error);

// Every sample as a fraction of full scale: PCM of 1 (unsigned) to 4 little-endian bytes, or
// float of 4 or 8 bytes as it is.
std::vector<float> SamplesOf(const std::vector<uint8_t>& data, int bytesPerSample, bool floating);

// Peak |sample| over interleaved little-endian PCM of `bytesPerSample`, as a fraction of full
// scale.
double PeakOf(const std::vector<uint8_t>& data, int bytesPerSample);
// The offset of the first sample at or above `threshold` of full scale, rounded down to its frame
// (the size when none).
uint64_t FirstAudibleOf(const std::vector<uint8_t>& data, int bytesPerSample, int channels,
                        double threshold);

}  // namespace sim
