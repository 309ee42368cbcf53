/*
 * Decodes a wave file's bytes into samples, and lays them out as little-endian 16-bit frames in
 * which a single channel sounds. ToneChannels picks the stream's width from the speaker and the
 * pin's maximum; ToneFrames then needs that same speaker and width, since both look the speaker up
 * through SpeakerPosition. HostPathOf is independent of these and only finds the file. No state is
 * kept between calls, and a refusal comes back as false, 0, -1 or an empty string.
 */
#include "outside/vornalib/test_tone.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/ks/ksmedia.h"

namespace vorna {
namespace {

// Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24 as a plain int,
// would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// The channel counts a tone's stream may have; a frame carries the speakers of the count's usual
// mask in the order of their bits.
constexpr uint16_t kLayouts[] = {2, 4, 6, 8};

}  // namespace

// Walks the chunks until the first "data" and ignores unknown ones. `wave` may already hold a
// refused format when this returns false, so its fields count only after true.
bool ParseWave(const std::vector<uint8_t>& bytes, WaveSamples* wave, std::string* error) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *error = "not a RIFF wave file";
        return false;
    }
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = Le32(bytes.data() + at + 4);
        const uint8_t* body = bytes.data() + at + 8;
        // The loop's condition keeps this subtraction from wrapping, and passing the check keeps
        // every read of `body` below within the file.
        if (size > bytes.size() - at - 8) {
            *error = "a chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            if (size < 16) {
                *error = "the format chunk is too short";
                return false;
            }
            const uint16_t tag = Le16(body);
            wave->channels = Le16(body + 2);
            wave->rate = Le32(body + 4);
            const uint16_t bits = Le16(body + 14);
            // 1: PCM; 0xFFFE: extensible, whose sub-format is taken to be PCM by its bits.
            if ((tag != 1 && tag != 0xFFFE) || bits != 16 || wave->channels == 0 ||
                wave->channels > 8 || wave->rate < 8000 || wave->rate > 192000) {
                *error = "only 16-bit PCM of 1 to 8 channels at 8 to 192 kHz is played";
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // Without a format the channel count may still be 0, and the division below would
            // divide by it.
            if (!haveFormat) {
                *error = "the samples come before their format";
                return false;
            }
            // Rounds down, so a trailing partial frame is dropped: 7 bytes of mono give 3 frames.
            // An empty chunk gives none and is still accepted.
            const size_t frames = size / (2u * wave->channels);
            if (frames > size_t(wave->rate) * kMaxToneSeconds) {
                *error = "the tone is longer than " + std::to_string(kMaxToneSeconds) + " s";
                return false;
            }
            wave->samples.resize(frames * wave->channels);
            for (size_t i = 0; i < wave->samples.size(); ++i)
                wave->samples[i] = int16_t(Le16(body + 2 * i));
            return true;
        }
        at += 8 + size + (size & 1);  // chunks are padded to even sizes
    }
    *error = "the file has no samples";
    return false;
}

std::string HostPathOf(const std::u16string& path) {
    const bool drive = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
    if (!drive)
        return plat::Utf16ToUtf8(path);
    std::vector<std::u16string> components{std::u16string(1, path[0])};
    std::u16string part;
    // Runs one step past the last character so that the final component, which no separator
    // follows, is also added.
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            // "." and ".." would step outside the folder the path names.
            if (part == u"..")
                return std::string();
            if (!part.empty() && part != u".")
                components.push_back(part);
            part.clear();
        } else {
            part += path[i];
        }
    }
    return plat::ResolveNoCase(plat::MachineRoot(), components);
}

int SpeakerPosition(uint32_t speakerMask, uint16_t channels) {
    // One bit only.
    if (speakerMask == 0 || (speakerMask & (speakerMask - 1)) != 0)
        return -1;
    const DWORD mask = plat::KsDefaultChannelMask(channels);
    if (std::find(std::begin(kLayouts), std::end(kLayouts), channels) == std::end(kLayouts) ||
        (mask & speakerMask) == 0)
        return -1;
    // The channel's index is the number of the layout's speakers with lower bits: for 0x4 in a
    // layout holding 0x1 and 0x2, that is 2.
    return __builtin_popcount(mask & (speakerMask - 1));
}

uint16_t ToneChannels(uint32_t speakerMask, uint32_t maximumChannels) {
    uint16_t widest = 0;
    // Relies on kLayouts ascending: a maximum of 7 ends at 6. A maximum below 2 leaves 0, which
    // SpeakerPosition refuses.
    for (uint16_t layout : kLayouts)
        if (layout <= maximumChannels)
            widest = layout;
    return SpeakerPosition(speakerMask, widest) >= 0 ? widest : 0;
}

bool ToneFrames(const WaveSamples& wave, uint32_t speakerMask, uint16_t channels,
                std::vector<uint8_t>* frames) {
    const int index = SpeakerPosition(speakerMask, channels);
    if (index < 0 || wave.channels == 0)
        return false;
    const size_t speaker = size_t(index);
    const size_t count = wave.samples.size() / wave.channels;
    // Zero is silence in signed 16-bit PCM, so only the chosen speaker's samples need writing.
    frames->assign(count * channels * 2, 0);
    for (size_t f = 0; f < count; ++f) {
        const int16_t s = wave.samples[f * wave.channels];
        // With 8 channels and speaker index 2, frame 1 starts writing at byte (8 + 2) * 2 = 20.
        uint8_t* out = frames->data() + (f * channels + speaker) * 2;
        out[0] = uint8_t(s);
        out[1] = uint8_t(uint16_t(s) >> 8);
    }
    return true;
}

}  // namespace vorna
