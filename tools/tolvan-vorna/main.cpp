// tolvan-vorna: a program of the simulated machine's user mode that does what the panel does
// through the configuration library, vornaLib: it lists the headset's endpoints, sets the
// playback endpoint's volume, switches an effect, plays a test tone on one speaker and reads the
// values back, printing each step. It reaches the driver of a running `tolvan-sim --serve`
// through the gateway's socket in the machine's root ($TOLVAN_ROOT).
//
// Usage: tolvan-vorna [--library FILE] [--volume DB] [--mute 0|1] [--effect NAME]
//                     [--effect-off NAME] [--eq-band N DB] [--tone WAV --speaker MASK] [--watch]
// --effect switches a playback effect on, --effect-off switches it off; --eq-band sets band N
// (1..10) of the equaliser to DB whole decibels (-20..20) as the panel's slider does. --tone plays
// a 16-bit PCM wave file, named by its path here or on the machine's disk (C:\dir\file.wav is
// $TOLVAN_ROOT/C/dir/file.wav), on the one speaker of MASK (a channel-mask bit, 0x1 front left ...
// 0x400 side right). --watch prints the volume and each change of it until the driver can no
// longer be reached, then says why.
// Every value is read whole and in its range before anything is written: a value that is not is
// refused in words with status 2, and nothing is set.
// Exit status: 0 every step worked, 1 a step failed, 2 a value, the library or the driver is not
// there.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/vornalib/test_tone.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/common/utf.h"
#include "tools/number-text/number_text.h"

namespace {

struct Library {
    PFN_VornaLibInitWithGUID init = nullptr;
    PFN_VornaLibUnInit uninit = nullptr;
    PFN_CreateDeviceList createDeviceList = nullptr;
    PFN_GetDeviceCount getDeviceCount = nullptr;
    PFN_GetDeviceById getDeviceById = nullptr;
    PFN_PropertyControl propertyControl = nullptr;
    PFN_RegisterCallbackFunction registerCallback = nullptr;
    PFN_PlayTestSound playTestSound = nullptr;
    PFN_StopTestSound stopTestSound = nullptr;

    bool Load(const char* path) {
        void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "tolvan-vorna: cannot load %s: %s\n", path, dlerror());
            return false;
        }
        // A library that loads but lacks a function is some other library, and is said as one.
        auto take = [&](auto* place, const char* name) {
            *place = reinterpret_cast<std::remove_pointer_t<decltype(place)>>(dlsym(module, name));
            if (*place == nullptr)
                std::fprintf(stderr,
                             "tolvan-vorna: %s is not the configuration library: it has no %s\n",
                             path, name);
            return *place != nullptr;
        };
        return take(&init, "VornaLibInitWithGUID") && take(&uninit, "VornaLibUnInit") &&
               take(&createDeviceList, "CreateDeviceList") &&
               take(&getDeviceCount, "GetDeviceCount") && take(&getDeviceById, "GetDeviceById") &&
               take(&propertyControl, "PropertyControl") &&
               take(&registerCallback, "RegisterCallbackFunction") &&
               take(&playTestSound, "PlayTestSound") && take(&stopTestSound, "StopTestSound");
    }
};

Library g_lib;

// The tone's end arrives as an event on the library's thread.
std::mutex g_lock;
std::condition_variable g_toneEnded;
bool g_ended = false;
bool g_cut = false;  // the tone's device went before it had played
// A change of a volume, which the watcher reads at once.
std::condition_variable g_volumeEvent;
bool g_volumeChanged = false;

void OnEvent(void*, void*, int type, int kind) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (type == kVornaEventVolume) {
        g_volumeChanged = true;
        g_volumeEvent.notify_all();
    }
    if (type != kVornaEventToneEnd)
        return;
    g_ended = true;
    g_cut = kind == kVornaKindRemoval;
    g_toneEnded.notify_all();
}

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; *text; ++text)
        s += *text < 0x80 ? char(*text) : '?';
    return s;
}

std::u16string Wide(const std::string& text) {
    return plat::Utf8ToUtf16(text);
}

int Read(DeviceIdentity id, const std::u16string& name, int32_t channel, std::string* text) {
    std::vector<uint8_t> value(kVornaBufferBytes), parameter(kVornaBufferBytes);
    std::memcpy(parameter.data(), &channel, sizeof(channel));
    void* v = value.data();
    void* p = parameter.data();
    const int result = g_lib.propertyControl(&id, name.c_str(), &v, &p, 0);
    *text = Narrow(reinterpret_cast<const char16_t*>(value.data()));
    return result;
}

template <class T>
int Write(DeviceIdentity id, const std::u16string& name, T value, int32_t channel) {
    std::vector<uint8_t> buffer(kVornaBufferBytes), parameter(kVornaBufferBytes);
    std::memcpy(buffer.data(), &value, sizeof(value));
    std::memcpy(parameter.data(), &channel, sizeof(channel));
    void* v = buffer.data();
    void* p = parameter.data();
    return g_lib.propertyControl(&id, name.c_str(), &v, &p, 1);
}

// A result of the library in words, with its number for whoever reads the library's own
// documentation.
std::string Outcome(int result) {
    const char* words = "an answer the library does not document";
    switch (result) {
        case kVornaOk:
            return "done";
        case kVornaFailed:
            // The driver, or the machine's audio stack between the program and the driver (a
            // stream with no room for a tone); the library says which above when it knows.
            words = "the driver or the machine's audio stack refused or failed the request";
            break;
        case kVornaInvalidArgument:
            words = "the library took an argument as wrong (an unknown endpoint or a bad value)";
            break;
        case kVornaUnknownProperty:
            words = "the library does not know the name";
            break;
        case kVornaNotSupported:
            words = "the driver or the endpoint does not offer it";
            break;
        case kVornaReadOnly:
            words = "it can only be read";
            break;
        case kVornaNoConnection:
            words =
                "the driver cannot be reached (is tolvan-sim --serve running in this "
                "TOLVAN_ROOT?)";
            break;
        case kVornaNotInitialised:
            words = "the library is not initialised";
            break;
    }
    return std::string(words) + " (" + std::to_string(result) + ")";
}

// "reads VALUE", or why it could not be read.
std::string ReadOutcome(int result, const std::string& text) {
    return result == kVornaOk ? "reads " + text : "cannot be read: " + Outcome(result);
}

const char* EndpointName(uint32_t type) {
    switch (type) {
        case 1:
            return "speakers";
        case 2:
            return "microphone";
        case 3:
            return "line in";
        case 4:
            return "S/PDIF";
        case 5:
            return "aux in";
        case 7:
            return "headphones";
        case 9:
            return "HDMI";
    }
    return "other";
}

constexpr const char* kUsage =
    "usage: tolvan-vorna [--library FILE] [--volume DB] [--mute 0|1] [--effect NAME] "
    "[--effect-off NAME] [--eq-band N DB] [--tone WAV --speaker MASK] [--watch]\n"
    "WAV is a 16-bit PCM wave file by its path here or on the machine's disk (C:\\dir\\f.wav is "
    "the file C/dir/f.wav in TOLVAN_ROOT); MASK is one speaker's bit (0x1 front left, 0x2 front "
    "right ... 0x400 side right).\n";
constexpr const char* kSpeakers =
    "one speaker's bit of a channel mask (0x1 front left, 0x2 front right, 0x4 front centre, 0x8 "
    "low frequency, 0x10 back left, 0x20 back right, 0x40 and 0x80 front left and right of "
    "centre, 0x100 back centre, 0x200 side left, 0x400 side right); a test tone plays on one "
    "speaker at a time";
// The panel's equaliser sliders: ten bands, one whole decibel a step.
constexpr int kEqBands = 10;
constexpr int kEqDb = 20;

int Refuse(const std::string& why) {
    std::fprintf(stderr, "tolvan-vorna: %s%s", why.c_str(), why.back() == '\n' ? "" : "\n");
    return 2;
}

// What the command line asks; every value already read whole.
struct Request {
    std::string library = TOLVAN_VORNA_LIB;
    std::string effect, tone, volumeText;
    double volume = 0;
    bool setVolume = false, watch = false, effectOn = true;
    int32_t mute = -1, band = 0, bandDb = 0;
    uint32_t speaker = 0;
};

// Reads the command line; "" when it is taken, else the refusal.
std::string ReadCommandLine(int argc, char** argv, Request* r) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const int values = a == "--eq-band" ? 2
                           : a == "--watch" ? 0
                           : a == "--library" || a == "--volume" || a == "--mute" ||
                                   a == "--effect" || a == "--effect-off" || a == "--tone" ||
                                   a == "--speaker"
                               ? 1
                               : -1;
        if (values < 0)
            return "\"" + a + "\" is not an option of tolvan-vorna\n" + kUsage;
        if (i + values >= argc)
            return a + " takes " + (values == 2 ? "two values" : "a value") +
                   " after it, and nothing follows\n" + kUsage;
        int64_t whole = 0;
        if (a == "--library") {
            r->library = argv[++i];
            // An empty name would load the program itself, which is no library.
            if (r->library.empty())
                return tooltext::Refusal(a, "the configuration library's file", r->library);
        } else if (a == "--volume") {
            r->volumeText = argv[++i];
            if (!tooltext::ReadDecimal(r->volumeText, &r->volume))
                return tooltext::Refusal(a, "a level in dB (such as -10)", r->volumeText);
            r->setVolume = true;
        } else if (a == "--mute") {
            const std::string text = argv[++i];
            if (!tooltext::ReadWhole(text, false, &whole) || (whole != 0 && whole != 1))
                return tooltext::Refusal(a, "0 (sound) or 1 (muted)", text);
            r->mute = int32_t(whole);
        } else if (a == "--effect" || a == "--effect-off") {
            r->effect = argv[++i];
            r->effectOn = a == "--effect";
            if (r->effect.empty())
                return tooltext::Refusal(
                    a, "the name of an effect's switch (such as Enable_EQ_GFX)", r->effect);
        } else if (a == "--eq-band") {
            const std::string band = argv[++i], db = argv[++i];
            if (!tooltext::ReadWhole(band, false, &whole) || whole < 1 || whole > kEqBands)
                return tooltext::Refusal(a, "a band from 1 to 10 first", band);
            r->band = int32_t(whole);
            if (!tooltext::ReadWhole(db, false, &whole) || whole < -kEqDb || whole > kEqDb)
                return tooltext::Refusal(
                    a, "the band's level in whole decibels from -20 to 20 second", db);
            r->bandDb = int32_t(whole);
        } else if (a == "--tone") {
            r->tone = argv[++i];
        } else if (a == "--speaker") {
            const std::string text = argv[++i];
            if (!tooltext::ReadWhole(text, true, &whole) || whole <= 0 || whole > 0x400 ||
                (whole & (whole - 1)) != 0)
                return tooltext::Refusal(a, kSpeakers, text);
            r->speaker = uint32_t(whole);
        } else {
            r->watch = true;
        }
    }
    if (r->tone.empty() != (r->speaker == 0))
        return std::string(
                   "--tone and --speaker go together: the tone's file and the speaker "
                   "it plays on\n") +
               kUsage;
    return "";
}

// The tone's file as the library will read it: "" when it is a wave file the library plays,
// else why not.
std::string CheckToneFile(const std::string& path) {
    const std::string host = vorna::HostPathOf(Wide(path));
    std::ifstream file(host, std::ios::binary);
    if (host.empty() || !file)
        return "--tone: there is no file " + path +
               " (a path here, or one on the machine's disk such as C:\\sound\\tone.wav, which "
               "is the file C/sound/tone.wav in TOLVAN_ROOT)";
    // A file longer than the library plays needs no more than that and a byte read.
    const size_t limit = 64 + size_t(192000) * 8 * 2 * vorna::kMaxToneSeconds + 1;
    std::vector<uint8_t> bytes(limit);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(limit));
    bytes.resize(size_t(file.gcount()));
    vorna::WaveSamples wave;
    std::string error;
    if (!vorna::ParseWave(bytes, &wave, &error))
        return "--tone: " + path + " is not a wave file a test tone plays: " + error;
    return "";
}

// The playback endpoint's volume range and the step its levels lie on (0: none); false with the
// reason when they cannot be read.
struct VolumeSteps {
    double min = 0, max = 0, step = 0;

    // The level a write of `level` (inside the range) sets: it goes as a float, the driver
    // holds levels in 1/65536 dB, and the library snaps them to the nearest step from the
    // bottom so that a read answers what the device plays.
    double Nearest(double level) const {
        constexpr double kUnit = 65536.0;
        const double sent = double(std::lround(double(float(level)) * kUnit)) / kUnit;
        if (!(step > 0) || !(max > min))
            return sent;
        return std::min(max, min + double(std::lround((sent - min) / step)) * step);
    }
};

bool VolumeRange(DeviceIdentity id, VolumeSteps* range, std::string* error) {
    std::string low, high, step;
    int result = Read(id, u"GetMinVol", 0, &low);
    if (result == kVornaOk)
        result = Read(id, u"GetMaxVol", 0, &high);
    if (result == kVornaOk)
        result = Read(id, u"GetVolStep", 0, &step);
    if (result == kVornaOk && tooltext::ReadDecimal(low, &range->min) &&
        tooltext::ReadDecimal(high, &range->max) && tooltext::ReadDecimal(step, &range->step))
        return true;
    *error = "the playback endpoint's volume range cannot be read: " +
             (result == kVornaOk
                  ? "the library answered \"" + low + "\", \"" + high + "\" and \"" + step + "\""
                  : Outcome(result));
    return false;
}

// Prints the volume of the playback endpoint's first channel and each change of it until it can
// no longer be read; the last read's result.
int WatchVolume(DeviceIdentity id) {
    std::string text, shown;
    int result;
    while ((result = Read(id, u"VolumeControl", 0, &text)) == kVornaOk) {
        if (text != shown) {
            std::printf("tolvan-vorna: VolumeControl %s %s dB\n",
                        shown.empty() ? "reads" : "changed to", text.c_str());
            std::fflush(stdout);
            shown = text;
        }
        // The library tells a change as it comes; the read again now and then finds one it
        // did not tell (a connection that went).
        std::unique_lock<std::mutex> guard(g_lock);
        g_volumeEvent.wait_for(guard, std::chrono::milliseconds(200),
                               [] { return g_volumeChanged; });
        g_volumeChanged = false;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Request r;
    if (const std::string refusal = ReadCommandLine(argc, argv, &r); !refusal.empty())
        return Refuse(refusal);
    if (!r.tone.empty())
        if (const std::string wrong = CheckToneFile(r.tone); !wrong.empty())
            return Refuse(wrong);
    if (!g_lib.Load(r.library.c_str()))
        return 2;
    g_lib.registerCallback(OnEvent, nullptr);
    int result = g_lib.init(&GUID_EnumPrivateInterface);
    if (result == kVornaOk)
        result = g_lib.createDeviceList();
    if (result != kVornaOk) {
        std::printf("tolvan-vorna: the driver cannot be reached: %s\n", Outcome(result).c_str());
        return 2;
    }
    DeviceIdentity playback{};
    for (uint32_t flow : {0u, 1u}) {
        uint32_t count = 0;
        g_lib.getDeviceCount(flow, &count);
        for (uint32_t i = 0; i < count; ++i) {
            VornaDeviceEntry entry{};
            g_lib.getDeviceById(flow, i, &entry);
            std::printf("tolvan-vorna: endpoint %u: %s (%s), %s\n", entry.identity.key,
                        EndpointName(entry.identity.endpointType),
                        Narrow(entry.displayName).c_str(), flow ? "recording" : "playback");
            if (flow == 0 && playback.key == 0)
                playback = entry.identity;
        }
    }
    if (playback.key == 0) {
        std::printf("tolvan-vorna: no playback endpoint\n");
        return 1;
    }
    bool ok = true;
    std::string text;
    if (r.setVolume) {
        // The level is the endpoint's to bound: one beyond its range is refused before anything
        // is set, as the library would clamp or refuse it after the other steps.
        VolumeSteps range;
        std::string error;
        if (!VolumeRange(playback, &range, &error)) {
            std::printf("tolvan-vorna: %s\n", error.c_str());
            g_lib.uninit();
            return 1;
        }
        if (!(r.volume >= range.min && r.volume <= range.max)) {
            char what[128];
            std::snprintf(what, sizeof(what),
                          "a level from %g to %g dB (the playback endpoint's range)", range.min,
                          range.max);
            g_lib.uninit();
            return Refuse(tooltext::Refusal("--volume", what, r.volumeText));
        }
        // A level between the device's steps sets the nearest step, as a slider snaps to them;
        // that step is the level said and read back.
        const double level = range.Nearest(r.volume);
        char snapped[96] = "";
        if (level != r.volume)
            std::snprintf(snapped, sizeof(snapped), " (the nearest of its %g dB steps to %g dB)",
                          range.step, r.volume);
        result = Write(playback, u"VolumeControl", float(r.volume), -1);
        std::printf("tolvan-vorna: VolumeControl set to %g dB%s: %s\n", level, snapped,
                    Outcome(result).c_str());
        ok = ok && result == kVornaOk;
        for (int32_t channel : {0, 1}) {
            result = Read(playback, u"VolumeControl", channel, &text);
            double read = 0;
            const bool same = result == kVornaOk && tooltext::ReadDecimal(text, &read) &&
                              read == double(float(level));
            std::printf("tolvan-vorna: VolumeControl channel %d %s%s\n", channel,
                        ReadOutcome(result, text).c_str(),
                        result == kVornaOk && !same ? ", not the level set" : "");
            ok = ok && same;
        }
    }
    if (r.mute >= 0) {
        result = Write(playback, u"MuteControl", r.mute, -1);
        const int read = Read(playback, u"MuteControl", -1, &text);
        std::printf("tolvan-vorna: MuteControl set to %d: %s\n", r.mute,
                    result == kVornaOk ? ReadOutcome(read, text).c_str() : Outcome(result).c_str());
        ok = ok && result == kVornaOk && read == kVornaOk && text == std::to_string(r.mute);
    }
    if (!r.effect.empty()) {
        result = Write(playback, Wide(r.effect), int32_t(r.effectOn), -1);
        if (result == kVornaOk) {
            const int read = Read(playback, Wide(r.effect), -1, &text);
            std::printf("tolvan-vorna: %s switched %s: %s\n", r.effect.c_str(),
                        r.effectOn ? "on" : "off", ReadOutcome(read, text).c_str());
            ok = ok && read == kVornaOk && text == (r.effectOn ? "1" : "0");
        } else {
            // A switch whose record the driver does not have yet is refused, not faked.
            std::printf("tolvan-vorna: %s not switched: %s\n", r.effect.c_str(),
                        Outcome(result).c_str());
            ok = ok && result == kVornaFailed;
        }
    }
    if (r.band != 0) {
        const std::string name = "EQ_Slider" + std::to_string(r.band);
        result = Write(playback, Wide(name), r.bandDb, -1);
        const int read = Read(playback, Wide(name), -1, &text);
        std::printf("tolvan-vorna: %s set to %d dB: %s\n", name.c_str(), r.bandDb,
                    result == kVornaOk ? ReadOutcome(read, text).c_str() : Outcome(result).c_str());
        ok = ok && result == kVornaOk && read == kVornaOk && text == std::to_string(r.bandDb);
    }
    if (!r.tone.empty()) {
        DeviceIdentity id = playback;
        result = g_lib.playTestSound(Wide(r.tone).c_str(), r.speaker, &id);
        // The file was read and taken above: what the library takes as wrong now is the speaker.
        const std::string outcome =
            result == kVornaInvalidArgument
                ? "the playback endpoint has no such speaker (the library took it as wrong, " +
                      std::to_string(result) + ")"
                : Outcome(result);
        std::printf("tolvan-vorna: test tone %s on speaker 0x%X: %s\n", r.tone.c_str(), r.speaker,
                    outcome.c_str());
        std::fflush(stdout);  // a person or a program watching hears that it plays
        if (result == kVornaOk) {
            // Bounded so that a lost event ends the program rather than hanging it.
            std::unique_lock<std::mutex> guard(g_lock);
            const bool ended =
                g_toneEnded.wait_for(guard, std::chrono::seconds(60), [] { return g_ended; });
            std::printf("tolvan-vorna: the test tone %s\n",
                        !ended  ? "did not end"
                        : g_cut ? "was cut short: the headset it played on went away"
                                : "ended");
            ok = ok && ended && !g_cut;
        }
        g_lib.stopTestSound();
        ok = ok && result == kVornaOk;
    }
    if (r.watch) {
        std::printf("tolvan-vorna: watching the volume\n");
        std::fflush(stdout);
        result = WatchVolume(playback);
        std::printf("tolvan-vorna: the driver is gone: %s\n", Outcome(result).c_str());
        g_lib.uninit();
        return result == kVornaNoConnection ? 2 : 1;
    }
    g_lib.uninit();
    return ok ? 0 : 1;
}
