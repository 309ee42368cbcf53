// tolvan-vorna: a program of the simulated machine's user mode that does what the panel does
// through the configuration library, vornaLib: it lists the headset's endpoints, sets the
// playback endpoint's volume, switches an effect, plays a test tone on one speaker and reads the
// values back, printing each step. It reaches the driver of a running `tolvan-sim --serve`
// through the gateway's socket in the machine's root ($TOLVAN_ROOT).
//
// Usage: tolvan-vorna [--library FILE] [--volume DB] [--mute 0|1] [--effect NAME]
//                     [--effect-off NAME] [--eq-band N DB] [--tone WAV --speaker MASK] [--watch]
// --effect switches a playback effect on, --effect-off switches it off; --eq-band sets band N
// (1..10) of the equaliser to DB decibels as the panel's slider does. --watch reads the volume
// until the driver can no longer be reached, then says why.
// Exit status: 0 every step worked, 1 a step failed, 2 the library or the driver is not there.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/vornalib/vorna_lib.h"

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
        auto take = [&](auto* place, const char* name) {
            *place = reinterpret_cast<std::remove_pointer_t<decltype(place)>>(dlsym(module, name));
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

void OnEvent(void*, void*, int type, int kind) {
    if (type != kVornaEventToneEnd)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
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
    return std::u16string(text.begin(), text.end());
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

}  // namespace

int main(int argc, char** argv) {
    std::string library = TOLVAN_VORNA_LIB;
    std::string effect, tone;
    double volume = 0;
    bool setVolume = false, watch = false, effectOn = true;
    int32_t mute = -1, band = 0, bandDb = 0;
    uint32_t speaker = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (a == "--volume" && i + 1 < argc) {
            volume = std::strtod(argv[++i], nullptr);
            setVolume = true;
        } else if (a == "--mute" && i + 1 < argc) {
            mute = std::strtol(argv[++i], nullptr, 10) != 0;
        } else if ((a == "--effect" || a == "--effect-off") && i + 1 < argc) {
            effect = argv[++i];
            effectOn = a == "--effect";
        } else if (a == "--eq-band" && i + 2 < argc) {
            band = int32_t(std::strtol(argv[++i], nullptr, 10));
            bandDb = int32_t(std::strtol(argv[++i], nullptr, 10));
        } else if (a == "--tone" && i + 1 < argc) {
            tone = argv[++i];
        } else if (a == "--speaker" && i + 1 < argc) {
            speaker = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--watch") {
            watch = true;
        } else {
            std::fprintf(stderr,
                         "usage: tolvan-vorna [--library FILE] [--volume DB] [--mute 0|1] "
                         "[--effect NAME] [--effect-off NAME] [--eq-band N DB] "
                         "[--tone WAV --speaker MASK] [--watch]\n");
            return 2;
        }
    }
    if (!g_lib.Load(library.c_str()))
        return 2;
    g_lib.registerCallback(OnEvent, nullptr);
    int result = g_lib.init(&GUID_EnumPrivateInterface);
    if (result == kVornaOk)
        result = g_lib.createDeviceList();
    if (result != kVornaOk) {
        std::printf("tolvan-vorna: the driver cannot be reached (%d)\n", result);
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
    if (setVolume) {
        result = Write(playback, u"VolumeControl", float(volume), -1);
        std::printf("tolvan-vorna: VolumeControl set to %g dB: %d\n", volume, result);
        ok = ok && result == kVornaOk;
        for (int32_t channel : {0, 1}) {
            result = Read(playback, u"VolumeControl", channel, &text);
            std::printf("tolvan-vorna: VolumeControl channel %d reads %s: %d\n", channel,
                        text.c_str(), result);
            ok = ok && result == kVornaOk && std::strtod(text.c_str(), nullptr) == volume;
        }
    }
    if (mute >= 0) {
        result = Write(playback, u"MuteControl", mute, -1);
        const int read = Read(playback, u"MuteControl", -1, &text);
        std::printf("tolvan-vorna: MuteControl set to %d: reads %s: %d\n", mute, text.c_str(),
                    result == kVornaOk ? read : result);
        ok = ok && result == kVornaOk && read == kVornaOk && text == std::to_string(mute);
    }
    if (!effect.empty()) {
        result = Write(playback, Wide(effect), int32_t(effectOn), -1);
        if (result == kVornaOk) {
            const int read = Read(playback, Wide(effect), -1, &text);
            std::printf("tolvan-vorna: %s switched %s: reads %s: %d\n", effect.c_str(),
                        effectOn ? "on" : "off", text.c_str(), read);
            ok = ok && read == kVornaOk && text == (effectOn ? "1" : "0");
        } else {
            // A switch whose record the driver does not have yet is refused, not faked.
            std::printf("tolvan-vorna: %s refused by the driver: %d\n", effect.c_str(), result);
            ok = ok && result == kVornaFailed;
        }
    }
    if (band != 0) {
        // The panel's equaliser sliders, one whole decibel a step.
        const std::string name = "EQ_Slider" + std::to_string(band);
        result = Write(playback, Wide(name), bandDb, -1);
        const int read = Read(playback, Wide(name), -1, &text);
        std::printf("tolvan-vorna: %s set to %d dB: reads %s: %d\n", name.c_str(), bandDb,
                    text.c_str(), result == kVornaOk ? read : result);
        ok = ok && result == kVornaOk && read == kVornaOk && text == std::to_string(bandDb);
    }
    if (!tone.empty()) {
        DeviceIdentity id = playback;
        result = g_lib.playTestSound(Wide(tone).c_str(), speaker, &id);
        std::printf("tolvan-vorna: test tone %s on speaker 0x%X: %d\n", tone.c_str(), speaker,
                    result);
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
    if (watch) {
        std::printf("tolvan-vorna: watching the volume\n");
        std::fflush(stdout);
        while ((result = Read(playback, u"VolumeControl", 0, &text)) == kVornaOk)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::printf("tolvan-vorna: the driver is gone (%d)\n", result);
        g_lib.uninit();
        return result == kVornaNoConnection ? 2 : 1;
    }
    g_lib.uninit();
    return ok ? 0 : 1;
}
