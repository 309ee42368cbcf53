// tolvan-sim: runs the simulated machine that the driver lives in. It boots the kernel layer in
// real time (clock, DPC thread, pool) and checks it with a periodic timer, then loads the driver,
// plugs a headset into the machine's USB bus (the default one, another of the simulated ones named
// with --headset NAME, or one whose descriptors are read from a file with --descriptors FILE; at
// high speed only where its descriptors show it, unless --speed full|high forces one), reports
// what the driver made of it (its endpoints, the
// filters and device interfaces it offers, their physical connections), sets the speaker volume
// and the microphone mute as a user-mode client does and follows them to the headset, the
// registry and the wire, unplugs the headset and plugs it in again to see them come back,
// reports what happened at each step and shuts the layer down with the pool's leak report.
//
// Before the controls it plays a programme through the driver's speaker endpoint, as an
// application does: a WAV file given with --play FILE, or a generated one of tones and a sweep;
// --rate HZ first sets the rate the speaker's device stream runs at, as a configuration client
// sets the output format (on a class 2.0 headset the report shows the rate its clock source took).
// --effects NAME=VALUE,... switches and tunes the speaker's and the microphone's effects first, as
// a configuration client does (effect_settings.h); a list it cannot take is answered with every
// name and range.
// The output folder (--out DIR, default tolvan-sim-out) gets what the headset's DAC received
// (dac.wav), a short report of the playback (report.txt) with a picture of the spectra and
// levels of the programme and the recording (report.png) and the bus traffic (usb.pcap, which
// Wireshark reads). Then the headset's microphone hears a talker at the mouth (a WAV file given
// with --mic FILE, or a generated speech-like signal; a two-channel file is the capsules' own
// signals) and, with --mic-noise FILE, a far noise, while an application records it through the
// driver; what the application received goes beside the DAC's recording (microphone.wav) and the
// capture figures into the report, with the speech and noise levels of the microphone's noise
// canceller off and on.
//
// After the kernel layer's check the machine runs on virtual time: the kernel's clock moves from
// one due event to the next as fast as the host computes them, so what the report measures is
// the driver and not the load of the computer the simulation runs on. --real-time keeps it on
// the host's clock. With --serve the machine instead runs on the host's clock and serves
// programs of other processes through the gateway's socket until it is stopped, its microphone
// playing the --mic file when one is given (serve.h).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/functions/known_devices.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/stream_engine.h"
#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"
#include "platform/portcls/port_internal.h"
#include "platform/registry/registry_store.h"
#include "platform/usb/usb_capture.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/headset/variant_headsets.h"
#include "sim/machine/machine.h"
#include "tools/number-text/number_text.h"
#include "tools/tolvan-sim/controls_check.h"
#include "tools/tolvan-sim/dac_files.h"
#include "tools/tolvan-sim/descriptor_file.h"
#include "tools/tolvan-sim/effect_settings.h"
#include "tools/tolvan-sim/exit_status.h"
#include "tools/tolvan-sim/headset_choice.h"
#include "tools/tolvan-sim/microphone_recording.h"
#include "tools/tolvan-sim/output_files.h"
#include "tools/tolvan-sim/serve.h"
#include "tools/tolvan-sim/speaker_playback.h"
#include "tools/tolvan-sim/usb_pcap.h"

// In the sanitizer build: the report picture's text goes through fontconfig, which keeps the
// fonts it matched until the process ends, linked in a way the leak checker cannot follow; only
// fontconfig's own blocks are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr LONG kPeriodMs = 10;
constexpr const char* kCaptureFile = "usb.pcap";
constexpr LONG kExpirations = 20;

// What the timer's DPC saw; the DPC signals `done` at the last expiration it counts.
struct Heartbeat {
    KTIMER timer;
    KDPC dpc;
    KEVENT done;
    LONG count = 0;
    KIRQL level = PASSIVE_LEVEL;
    ULONGLONG setAt = 0;  // interrupt time when the timer was set
    ULONGLONG last = 0;
    PVOID block = nullptr;  // non-paged pool taken at DISPATCH_LEVEL, freed by main
};

VOID HeartbeatDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* beat = static_cast<Heartbeat*>(context);
    if (beat->count >= kExpirations)
        return;
    const ULONGLONG now = KeQueryInterruptTime();
    if (beat->count == 0) {
        beat->level = KeGetCurrentIrql();
        beat->block = ExAllocatePoolWithTag(NonPagedPool, 64, plat::PoolTag("Beat"));
    }
    beat->last = now;
    if (++beat->count == kExpirations)
        KeSetEvent(&beat->done, IO_NO_INCREMENT, FALSE);
}

void PrintLog(const sim::Machine& machine, size_t* printed) {
    for (; *printed < machine.Log().size(); ++*printed)
        std::printf("tolvan-sim: %s\n", machine.Log()[*printed].c_str());
}

void PrintInterfaces(const sim::Machine& machine, const char* what, const GUID& interfaceClass) {
    const auto links = machine.Interfaces(interfaceClass);
    std::printf("tolvan-sim: %s interfaces enabled: %zu\n", what, links.size());
    for (const auto& link : links)
        std::printf("tolvan-sim:   %s\n", plat::Utf16ToUtf8(link).c_str());
}

// "1 endpoint", "2 endpoints".
std::string Count(size_t count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// The started device as the driver built it: its endpoints and the physical connections between
// the filters.
void PrintDevice(sim::Machine& machine) {
    PDEVICE_OBJECT fdo = machine.Fdo();
    AdapterExtension* extension = fdo ? GetAdapterExtension(fdo) : nullptr;
    IAudioHal* hal = extension ? extension->adapter : nullptr;
    if (!hal)
        return;
    std::printf("tolvan-sim: %s, %s\n", Count(hal->GetEndpointCount(), "endpoint").c_str(),
                Count(hal->GetNodeCount(), "node").c_str());
    for (ULONG i = 0; i < hal->GetEndpointCount(); ++i) {
        IStreamEngine* endpoint = nullptr;
        WCHAR name[kEndpointNameBuffer] = {};
        if (!NT_SUCCESS(hal->GetEndpoint(i, &endpoint)) || !NT_SUCCESS(endpoint->GetName(name)))
            continue;
        std::printf("tolvan-sim:   %s: %s, kind %s, %s, %s\n", plat::Utf16ToUtf8(name).c_str(),
                    endpoint->IsCapture() ? "capture" : "render",
                    plat::Utf16ToUtf8(EndpointKindName(endpoint->GetEndpointKind())).c_str(),
                    Count(endpoint->GetFormatCount(), "format").c_str(),
                    Count(endpoint->GetElementCount(), "path element").c_str());
    }
    if (plat::CPortClassDevice* device = plat::PortClassDevice(fdo))
        std::printf("tolvan-sim: %s between the filters\n",
                    Count(device->connections.size(), "physical connection").c_str());
}

// The simulated headsets --headset names.
struct NamedHeadset {
    const char* name;
    const char* what;
    std::unique_ptr<sim::AudioDevice10> (*make)();
};
const NamedHeadset kHeadsets[] = {
    {"default", "the default headset: headphones and a two-capsule microphone",
     sim::MakeDefaultHeadset},
    {"boost", "the default headset whose microphone has a second level stage (a boost)",
     sim::MakeBoostHeadset},
    {"surround", "the default headset with 7.1 speakers in place of its headphones",
     sim::MakeSurroundHeadset},
    {"karaoke", "the default headset with the maker's karaoke chip (key shift, vocal fading, echo)",
     sim::MakeKaraokeHeadset},
    {"surround-karaoke",
     "the surround headset with the karaoke chip, whose virtual speakers play on its speakers",
     sim::MakeSurroundKaraokeHeadset},
    {"asio",
     "the karaoke headset with its chip serving ASIO clients; its microphone hears its own "
     "headphones (a loop-back, to measure the round trip)",
     [] {
         std::unique_ptr<sim::AudioDevice10> device = sim::MakeAsioHeadset();
         device->SetMicrophone(std::make_unique<sim::LoopbackSource>(
             device->Speaker(sim::default_headset::kPlaybackEndpoint)));
         return device;
     }},
    {"variant-b", "a headset with the maker's chip variant B (its own volume scales)",
     sim::MakeVariantBHeadset},
    {"variant-c", "a headset with the maker's chip variant C (its own volume scales and curve)",
     sim::MakeVariantCHeadset},
    {"variant-d",
     "a 7.1 headset with the maker's chip variant D (its HID registers, switches and S/PDIF "
     "output)",
     sim::MakeVariantDHeadset},
    {"lab",
     "the laboratory headset: 7.1 speakers on a chip whose record offers every effect but the "
     "room virtualiser (the record cannot hold both it and the matrix decoders)",
     sim::MakeLabHeadset},
    {"hires",
     "the maker's class 2.0 headset: high speed, 44.1 to 192 kHz, 7.1 speakers, asynchronous "
     "playback with feedback",
     [] { return std::unique_ptr<sim::AudioDevice10>(sim::MakeHeadset20()); }},
};

// Which headsets a descriptor file starts: it holds no strings, and the driver knows the maker's
// chips by theirs, so a class 1.0 headset starts only under an identity the driver gives a record
// without one; a class 2.0 headset's function needs none.
std::string DescriptorIdentities() {
    std::string ids;
    for (const DeviceRow& row : KnownDevices()) {
        if ((row.quirks & kQuirkRecordWithoutString) == 0)
            continue;
        char id[16];
        std::snprintf(id, sizeof(id), "%04X:%04X", row.vendorId, row.productId);
        ids += (ids.empty() ? "" : ", ") + std::string(id);
    }
    return "identities a descriptor file (--descriptors) starts under: a class 1.0 headset only "
           "as " +
           ids +
           " (idVendor:idProduct, bytes 8-11 of the device descriptor, low byte first), and the "
           "driver refuses it as any other with its status and the cause in words; a class 2.0 "
           "headset (audio-control protocol 0x20) needs no string and is taken as any\n";
}

std::string HeadsetNames() {
    std::string names;
    for (const NamedHeadset& h : kHeadsets)
        names += std::string("  ") + h.name + ": " + h.what + "\n";
    return names;
}

// The command line's options: the value each takes (null: none) and what it does.
struct CommandOption {
    const char* name;
    const char* value;
    const char* what;
};
const CommandOption kOptions[] = {
    {"--headset", "NAME",
     "plugs one of the simulated headsets (below) in place of the default one"},
    {"--descriptors", "FILE",
     "plugs a headset whose descriptors are read from FILE: the device descriptor, then every "
     "configuration in full (as /sys/bus/usb/devices/<port>/descriptors holds a real one's); the "
     "identities it starts under are below"},
    {"--speed", "full|high", "forces the headset's speed (default: what its descriptors show)"},
    {"--play", "FILE",
     "plays a WAV file through the speaker in place of the default programme of tones and a "
     "sweep"},
    {"--mic", "FILE",
     "the talker the microphone hears at the mouth (a two-channel file is the capsules' own "
     "signals); default: a speech-like signal"},
    {"--mic-noise", "FILE", "a far noise the microphone hears beside the talker"},
    {"--rate", "HZ", "sets the rate the speaker's device stream runs at (such as 96000)"},
    {"--effects", "NAME=VALUE,...",
     "switches and tunes the speaker's and the microphone's effects (below); the driver keeps them "
     "for later runs; given again, it adds to the list (a name given two values is refused)"},
    {"--refuse-writes", "UNIT:SELECTOR:CHANNEL",
     "makes the headset refuse writes to one of its controls, as a chip does"},
    {"--out", "DIR",
     "the folder for dac.wav, report.txt, report.png, microphone.wav, usb.pcap "
     "(default: tolvan-sim-out)"},
    {"--real-time", nullptr, "runs the machine on the host's clock, not on virtual time"},
    {"--serve", nullptr,
     "serves the machine to programs of other processes (tolvan-panel, tolvan-vorna, "
     "tolvan-asio) until stopped"},
    {"--help", nullptr, "says all this"},
};

const CommandOption* FindOption(const std::string& name) {
    for (const CommandOption& option : kOptions)
        if (name == option.name)
            return &option;
    return nullptr;
}

std::string UsageLine() {
    std::string line = "usage: tolvan-sim";
    for (const CommandOption& option : kOptions)
        line += std::string(" [") + option.name + (option.value ? " " : "") +
                (option.value ? option.value : "") + "]";
    return line + "\n";
}

std::string Help() {
    std::string text = UsageLine() +
                       "Runs the simulated machine: loads the driver, plugs a headset, plays a "
                       "programme through its speaker, records its microphone, checks its "
                       "controls, and writes what it measured to the output folder.\n";
    for (const CommandOption& option : kOptions)
        text += std::string("  ") + option.name + (option.value ? " " : "") +
                (option.value ? option.value : "") + ": " + option.what + "\n";
    text += "headsets (--headset):\n" + HeadsetNames() + DescriptorIdentities() +
            "effect settings (--effects):\n" + sim::AcceptedEffectSettings() +
            "The machine's disk, with the driver's stored settings and effects, is " +
            plat::MachineRoot() +
            " (the folder $TOLVAN_ROOT names, when it is set); remove it to start afresh.\n"
            "Exit status: 0 the machine did its job, 1 a step failed, 2 the command line or a "
            "file or folder it names cannot be taken, 3 the driver refused the headset.\n";
    return text;
}

// Says which effects the driver holds on as the run starts (it keeps what earlier runs set, in the
// machine's root), then switches and tunes those the command line names; false when the driver
// refused one.
bool SetEffects(sim::Machine& machine, const std::vector<sim::EffectValue>& effects) {
    std::string on;
    for (const sim::SwitchState& effect : sim::EffectsOn(machine))
        on += (on.empty() ? "" : ", ") + sim::NameOf(effect);
    std::printf(
        "tolvan-sim: effects on as the run starts: %s (the driver keeps them from earlier runs in "
        "the machine's root, %s)\n",
        on.empty() ? "none" : on.c_str(), plat::MachineRoot().c_str());
    if (effects.empty())
        return true;
    std::vector<std::string> applied;
    std::string error;
    const bool set = sim::ApplyEffectSettings(machine, effects, &applied, &error);
    for (const std::string& line : applied)
        std::printf("tolvan-sim: effect set: %s\n", line.c_str());
    std::vector<sim::SwitchState> switches;
    if (set && sim::ReadSwitches(machine, effects, &switches, &error)) {
        std::printf("tolvan-sim: %s\n", sim::DescribeSwitches(switches).c_str());
        return true;
    }
    std::printf("tolvan-sim: %s\n", error.c_str());
    return false;
}

// Sets the rate the speaker's device stream runs at (none: 0); false when the speaker does not
// run at it.
bool SetDeviceRate(sim::Machine& machine, ULONG deviceRate, std::string* why = nullptr) {
    if (deviceRate == 0)
        return true;
    sim::SpeakerPlayback playback(machine);
    std::string error;
    if (!playback.SetDeviceRate(deviceRate, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        if (why)
            *why = error;
        return false;
    }
    std::printf("tolvan-sim: the speaker's device stream is set to %lu Hz\n",
                static_cast<unsigned long>(deviceRate));
    return true;
}

// What a step that did not run or failed leaves in the report (the report of a run that played is
// the playback's own, which the recording's and the canceller's add to): the report says why,
// as the output did, and a report of an earlier run in the folder is not taken for this one's.
bool ReportStep(const std::string& outDir, const std::string& line, bool first) {
    const std::string path =
        (std::filesystem::path(outDir) / sim::SpeakerPlayback::kReportFile).string();
    std::string error;
    if (sim::WriteTextFile(path, line + "\n", !first, &error))
        return true;
    std::printf("tolvan-sim: %s\n", error.c_str());
    return false;
}

// Plays the programme through the speaker and prints the report; false when it did not play.
// A device rate (not 0) is set on the speaker first. A headset without a speaker (a microphone
// alone) has nothing to play on: the step is skipped and said so.
bool PlayProgramme(sim::Machine& machine, const sim::Programme& programme, ULONG deviceRate,
                   const std::string& outDir) {
    if (machine.Interfaces(KSCATEGORY_RENDER).empty()) {
        const std::string skipped =
            "playback skipped: the headset has no speaker endpoint to play through";
        std::printf("tolvan-sim: %s\n", skipped.c_str());
        return ReportStep(outDir, skipped, true);
    }
    std::string error;
    if (!SetDeviceRate(machine, deviceRate, &error)) {
        ReportStep(outDir, "playback of " + programme.name + " failed: " + error, true);
        return false;
    }
    sim::SpeakerPlayback playback(machine);
    std::printf("tolvan-sim: playing %s through the speaker\n", programme.name.c_str());
    if (!playback.Play(programme, outDir, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        ReportStep(outDir, "playback of " + programme.name + " failed: " + error, true);
        return false;
    }
    std::istringstream report(playback.Report(programme));
    for (std::string line; std::getline(report, line);)
        std::printf("tolvan-sim:   %s\n", line.c_str());
    const std::filesystem::path folder(outDir);
    std::printf("tolvan-sim: the DAC's recording is in %s, the report in %s, its picture in %s\n",
                (folder / sim::SpeakerPlayback::kDacFile).string().c_str(),
                (folder / sim::SpeakerPlayback::kReportFile).string().c_str(),
                (folder / sim::SpeakerPlayback::kPictureFile).string().c_str());
    return true;
}

// Records the microphone's signal and prints the figures; false when it did not record. A
// headset without a microphone has nothing to record: the step is skipped and said so.
bool RecordMicrophone(sim::Machine& machine, const sim::MicrophoneSignal& signal,
                      const std::string& outDir) {
    if (machine.Interfaces(KSCATEGORY_CAPTURE).empty()) {
        const std::string skipped =
            "recording skipped: the headset has no microphone endpoint to record from";
        std::printf("tolvan-sim: %s\n", skipped.c_str());
        return ReportStep(outDir, skipped, false);
    }
    std::printf("tolvan-sim: recording %s from the microphone\n", signal.name.c_str());
    sim::MicrophoneRecording recording(machine);
    std::string error;
    if (!recording.Record(signal, outDir, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        ReportStep(outDir, error, false);
        return false;
    }
    std::istringstream report(recording.Report(signal));
    for (std::string line; std::getline(report, line);)
        std::printf("tolvan-sim:   %s\n", line.c_str());
    std::printf("tolvan-sim: the application's recording is in %s\n",
                (std::filesystem::path(outDir) / sim::MicrophoneRecording::kRecordingFile)
                    .string()
                    .c_str());
    return true;
}

// The microphone's noise canceller off and on, on the talker's and the noise's parts of what the
// capsules hear; false when a recording failed. A microphone without a canceller is skipped.
bool ReportCanceller(sim::Machine& machine, const sim::MicrophoneSignal& talker,
                     const sim::MicrophoneSignal* noise, const std::string& outDir) {
    double enc = 0;
    std::string error;
    if (machine.Interfaces(KSCATEGORY_CAPTURE).empty() ||
        !sim::ReadEffectSetting(machine, sim::EffectSettingIndex("mic.enc"), &enc, &error)) {
        std::printf(
            "tolvan-sim: noise canceller figures skipped: the headset's microphone has no "
            "noise canceller\n");
        return true;
    }
    sim::MicrophoneRecording recording(machine);
    sim::CancellerFigures figures;
    if (!recording.MeasureCanceller(talker, noise, &figures, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        ReportStep(outDir, "noise canceller (mic.enc): not measured: " + error, false);
        return false;
    }
    const std::string lines = sim::MicrophoneRecording::CancellerReport(figures);
    std::istringstream text(lines);
    for (std::string line; std::getline(text, line);)
        std::printf("tolvan-sim: %s\n", line.c_str());
    const std::string reportPath =
        (std::filesystem::path(outDir) / sim::MicrophoneRecording::kReportFile).string();
    if (!sim::WriteTextFile(reportPath, lines, true, &error)) {
        std::printf("tolvan-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The closing line of a run that failed: every step that did, in the order they ran, each said
// where it failed above (a run's output is long).
void SayFailedSteps(std::vector<std::string> failed) {
    if (failed.empty())
        return;
    // A step that failed twice (the capture at its start and its end) is named once.
    std::vector<std::string> once;
    for (const std::string& what : failed)
        if (std::find(once.begin(), once.end(), what) == once.end())
            once.push_back(what);
    std::string named;
    for (size_t i = 0; i < once.size(); ++i)
        named += (i == 0 ? "" : i + 1 == once.size() ? " and " : ", ") + once[i];
    std::printf("tolvan-sim: the run ends with status 1: %s failed (%s above)\n", named.c_str(),
                once.size() == 1 ? "said" : "each said");
}

// Loads the driver, plugs the headset, plays the programme through it and records its
// microphone: the machine's main job. The exit status: kExitRefused when the driver refused the
// headset, kExitFailed when the driver did not load, the programme did not play, the microphone
// did not record or the controls did not reach the headset.
int RunMachine(const sim::HeadsetChoice& headset, const sim::Programme& programme, ULONG deviceRate,
               const std::vector<sim::EffectValue>& effects,
               const sim::MicrophoneSignal& microphone, const sim::MicrophoneSignal* noise,
               const std::string& outDir, std::vector<std::string>* failedSteps) {
    sim::Machine machine;
    size_t printed = 0;
    const std::string capturePath = (std::filesystem::path(outDir) / kCaptureFile).string();
    plat::UsbCapture capture;
    // The steps that failed, each said where it failed and named again as the run ends.
    std::vector<std::string>& failed = *failedSteps;
    auto step = [&failed](bool done, const char* what) {
        if (!done)
            failed.push_back(what);
        return done;
    };
    if (capture.Open(capturePath)) {
        machine.Bus().SetCapture(&capture);
    } else {
        std::printf("tolvan-sim: cannot write %s (%s); the bus is not captured\n",
                    capturePath.c_str(), sim::SystemReason(capture.Error()).c_str());
        step(false, "the bus capture");
    }
    const NTSTATUS loaded = machine.LoadDriver(DriverEntry);
    PrintLog(machine, &printed);
    if (!NT_SUCCESS(loaded)) {
        step(false, "loading the driver");
        return sim::kExitFailed;
    }
    std::string refusal;
    sim::PlugHeadset(machine, headset.Make(), &refusal);
    PrintLog(machine, &printed);
    // Without its package's files, or a registry that takes what it writes, the driver cannot
    // start any headset: that is no refusal of this one.
    const std::string diskCause =
        machine.DeviceStarted() ? "" : sim::DiskCauseOfNoStart(machine.PackageInstalled());
    const bool refused = !machine.DeviceStarted() && diskCause.empty();
    if (machine.DeviceStarted()) {
        std::printf("tolvan-sim: the headset's device started at %s speed\n",
                    machine.Bus().IsHighSpeed() ? "high" : "full");
        PrintDevice(machine);
    } else if (refused) {
        std::printf("tolvan-sim: the driver refused the headset: %s\n", refusal.c_str());
    } else {
        std::printf("tolvan-sim: the headset's device did not start (%s): %s\n", refusal.c_str(),
                    diskCause.c_str());
        step(false, "starting the headset");
    }
    PrintInterfaces(machine, "enumeration", GUID_EnumPrivateInterface);
    PrintInterfaces(machine, "ASIO", GUID_AsioPrivateInterface);
    PrintInterfaces(machine, "audio", KSCATEGORY_AUDIO);
    if (machine.DeviceStarted())
        step(SetEffects(machine, effects), "the effects (--effects)");
    if (machine.DeviceStarted()) {
        step(PlayProgramme(machine, programme, deviceRate, outDir), "the playback");
        PrintLog(machine, &printed);
        step(RecordMicrophone(machine, sim::PlaceAtTheMouth(microphone, noise), outDir),
             "the recording");
        PrintLog(machine, &printed);
        step(ReportCanceller(machine, microphone, noise, outDir), "the noise canceller's figures");
        PrintLog(machine, &printed);
    }
    sim::ControlsCheck controls(machine, capturePath, capture);
    // The check reads the requests on the wire back from the capture.
    if (machine.DeviceStarted() && !capture.IsOpen())
        std::printf("tolvan-sim: controls check skipped: the bus is not captured\n");
    const bool set = machine.DeviceStarted() && capture.IsOpen() && controls.SetAndReport();
    // The controls go back to what the check found (which the driver stores), so that the next
    // run on this machine finds the headset as this one did.
    if (machine.DeviceStarted() && capture.IsOpen() && !set) {
        controls.PutBack();
        step(false, "the controls check");
    }
    machine.Unplug();
    PrintLog(machine, &printed);
    if (set) {
        // The same headset again: the driver puts the stored settings back on it.
        machine.Plug(headset.Make());
        PrintLog(machine, &printed);
        step(controls.ReportRestored(), "the controls after the replug");
        step(machine.DeviceStarted() && controls.PutBack(), "putting the controls back");
        machine.Unplug();
        PrintLog(machine, &printed);
    }
    machine.UnloadDriver();
    PrintLog(machine, &printed);
    machine.Bus().SetCapture(nullptr);
    if (capture.IsOpen() && capture.Error() != 0) {
        std::printf(
            "tolvan-sim: %s: the bus capture stopped after %llu events: cannot write it "
            "(%s)\n",
            capturePath.c_str(), static_cast<unsigned long long>(capture.EventCount()),
            sim::SystemReason(capture.Error()).c_str());
        // The record it stopped in may be on the disk in part.
        capture.Close();
        uint64_t kept = 0;
        std::string error;
        if (!sim::CutToWholeRecords(capturePath, &kept, &error))
            std::printf("tolvan-sim: %s\n", error.c_str());
        else if (kept == 0)
            std::printf("tolvan-sim: %s removed: it kept no whole record\n", capturePath.c_str());
        else
            std::printf(
                "tolvan-sim: %s ends at its last whole record: it keeps the first %llu events\n",
                capturePath.c_str(), static_cast<unsigned long long>(kept));
        step(false, "the bus capture");
    } else if (capture.IsOpen()) {
        std::printf("tolvan-sim: %llu bus events captured in %s\n",
                    static_cast<unsigned long long>(capture.EventCount()), capturePath.c_str());
    }
    if (refused)
        return sim::kExitRefused;
    return failed.empty() ? sim::kExitRan : sim::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A file grown to the process's size limit is a write that fails ("File too large"), said
    // and ended as a full disk is, not a death by signal; and what was printed reaches a file or
    // a pipe line by line, whatever ends the run.
    signal(SIGXFSZ, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string outDir = "tolvan-sim-out";
    sim::Programme programme = sim::DefaultProgramme();
    bool programmeNamed = false;
    sim::MicrophoneSignal microphone = sim::DefaultMicrophoneSignal();
    bool realTime = false;
    bool serve = false;
    bool haveMicrophone = false;
    sim::MicrophoneSignal noise;
    bool haveNoise = false;
    sim::HeadsetChoice headset;
    ULONG deviceRate = 0;
    bool headsetNamed = false;
    std::vector<sim::EffectValue> effects;
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "tolvan-sim: %s\n", why.c_str());
        return sim::kExitUsage;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const CommandOption* option = FindOption(argument);
        if (option == nullptr)
            return refuse("\"" + argument + "\" is not an option of tolvan-sim\n" + UsageLine() +
                          "tolvan-sim --help says what each option does");
        if (option->value && i + 1 >= argc)
            return refuse(argument + " takes " + option->value + " after it, and nothing follows");
        const std::string value = option->value ? argv[++i] : "";
        std::string error;
        if (argument == "--help") {
            std::printf("%s", Help().c_str());
            return sim::kExitRan;
        } else if (argument == "--serve") {
            serve = true;
        } else if (argument == "--out") {
            outDir = value;
        } else if (argument == "--descriptors") {
            sim::DeviceDescriptors fromFile;
            if (!sim::ReadDescriptorFile(value, &fromFile, &error))
                return refuse("--descriptors: " + error);
            headset.descriptors = std::move(fromFile);
        } else if (argument == "--headset") {
            headset.make = nullptr;
            for (const NamedHeadset& h : kHeadsets)
                if (value == h.name)
                    headset.make = h.make;
            if (headset.make == nullptr)
                return refuse("--headset: no headset is called \"" + value +
                              "\"; the headsets are:\n" + HeadsetNames());
            headsetNamed = true;
        } else if (argument == "--speed") {
            if (!sim::ParseSpeed(value, &headset.speed))
                return refuse("--speed takes full or high, not \"" + value + "\"");
        } else if (argument == "--refuse-writes") {
            sim::ControlAddress control;
            if (!sim::ParseControlAddress(value, &control))
                return refuse(
                    "--refuse-writes takes UNIT:SELECTOR:CHANNEL (numbers 0 to 255, such as 2:2:1 "
                    "for the speaker's left volume), not \"" +
                    value + "\"");
            headset.refusedWrites.push_back(control);
        } else if (argument == "--effects") {
            // Each --effects adds to the ones before it.
            if (!sim::AddEffectSettings(value, &effects, &error)) {
                if (!error.empty() && error.back() == '\n')
                    error.pop_back();
                return refuse(error);
            }
        } else if (argument == "--rate") {
            int64_t rate = 0;
            if (!tooltext::ReadWhole(value, false, &rate) || rate < 8000 || rate > 768000)
                return refuse(tooltext::Refusal(
                    argument, "the speaker's rate in Hz (8000 to 768000, such as 96000)", value));
            deviceRate = ULONG(rate);
        } else if (argument == "--real-time") {
            realTime = true;
        } else if (argument == "--play") {
            if (!sim::ReadProgramme(value, &programme, &error))
                return refuse("--play: " + error);
            programmeNamed = true;
        } else if (argument == "--mic" || argument == "--mic-noise") {
            const bool talker = argument == "--mic";
            if (!sim::ReadMicrophoneSignal(value, talker ? &microphone : &noise, &error))
                return refuse(argument + ": " + error);
            (talker ? haveMicrophone : haveNoise) = true;
        }
    }
    // A served machine plays what programs of other processes play.
    if (serve && programmeNamed)
        return refuse(
            "--play plays nothing in a served machine (programs of other processes play through "
            "it); give one or the other");
    if (headsetNamed && headset.descriptors)
        return refuse("--headset and --descriptors both name the headset; give one");
    if (const std::string wrong = headset.CheckRefusedWrites(); !wrong.empty())
        return refuse("--refuse-writes: " + wrong);
    // What the run keeps goes to the output folder and the machine's disk: both are made and
    // tried before the machine boots, so that a run that could not keep it stops here.
    // A run refused here leaves no folder it made.
    std::string unwritable;
    const std::vector<std::string> outMade = sim::MissingFolders(outDir);
    std::vector<std::string> rootMade;
    bool writable = sim::PrepareFolder(outDir, "--out", &unwritable);
    if (writable) {
        rootMade = sim::MissingFolders(plat::MachineRoot());
        // Made the owner's alone first, as the machine makes it.
        plat::PrepareMachineRoot();
        writable = sim::PrepareFolder(plat::MachineRoot(), "the machine's root (TOLVAN_ROOT)",
                                      &unwritable);
    }
    if (!writable) {
        sim::RemoveMadeFolders(rootMade);
        sim::RemoveMadeFolders(outMade);
        std::fprintf(stderr, "tolvan-sim: %s\n", unwritable.c_str());
        return sim::kExitUsage;
    }
    // A file an earlier run left in the output folder that this one does not write again (its
    // step failed, or never ran) would pass for this run's. A served machine removes those of
    // its own record as it writes it, at the stop.
    if (!serve) {
        const std::string removed = sim::RemoveEarlierOutput(outDir, [](const std::string& name) {
            return sim::IsDacFileName(name) || name == sim::SpeakerPlayback::kReportFile ||
                   name == sim::SpeakerPlayback::kPictureFile ||
                   name == sim::MicrophoneRecording::kRecordingFile || name == kCaptureFile;
        });
        if (!removed.empty())
            std::printf("tolvan-sim: %s\n", removed.c_str());
    }
    const plat::PoolSnapshot atBoot = plat::TakePoolSnapshot();
    plat::SetTimeMode(plat::TimeMode::Real);
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    std::printf(
        "tolvan-sim: kernel layer up in real time at IRQL %u; performance counter %lld Hz, "
        "clock tick %lu x 100 ns\n",
        KeGetCurrentIrql(), static_cast<long long>(frequency.QuadPart),
        static_cast<unsigned long>(KeQueryTimeIncrement()));

    const ULONG resolution = ExSetTimerResolution(10000, TRUE);
    Heartbeat beat;
    KeInitializeEvent(&beat.done, NotificationEvent, FALSE);
    KeInitializeDpc(&beat.dpc, HeartbeatDpc, &beat);
    KeInitializeTimerEx(&beat.timer, NotificationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(kPeriodMs) * LONGLONG(plat::kTicksPerMs);
    beat.setAt = KeQueryInterruptTime();
    KeSetTimerEx(&beat.timer, due, kPeriodMs, &beat.dpc);

    LARGE_INTEGER limit;
    limit.QuadPart = -LONGLONG(10) * LONGLONG(plat::kTicksPerSecond);
    const NTSTATUS status = KeWaitForSingleObject(&beat.done, Executive, KernelMode, FALSE, &limit);
    KeCancelTimer(&beat.timer);
    ExSetTimerResolution(0, FALSE);
    if (status != STATUS_SUCCESS) {
        std::printf("tolvan-sim: the periodic timer stalled (%ld of %ld expirations)\n",
                    static_cast<long>(beat.count), static_cast<long>(kExpirations));
        return sim::kExitFailed;
    }
    std::printf(
        "tolvan-sim: %ld expirations of a %ld ms periodic timer in %.1f ms, DPCs at "
        "IRQL %u on the DPC thread (timer resolution %.1f ms)\n",
        static_cast<long>(beat.count), static_cast<long>(kPeriodMs),
        double(beat.last - beat.setAt) / double(plat::kTicksPerMs), beat.level,
        double(resolution) / double(plat::kTicksPerMs));

    if (beat.block)
        ExFreePoolWithTag(beat.block, plat::PoolTag("Beat"));
    // Programs of other processes talk to a served machine as time passes for them.
    if (!realTime && !serve)
        plat::SetTimeMode(plat::TimeMode::Virtual);
    const sim::MicrophoneSignal* noiseSource = haveNoise ? &noise : nullptr;
    const sim::MicrophoneSignal heard = sim::PlaceAtTheMouth(microphone, noiseSource);
    // A served machine takes the effects and the rate as a run does, before programs come.
    auto prepare = [&](sim::Machine& machine) {
        const bool effectsSet = SetEffects(machine, effects);
        return SetDeviceRate(machine, deviceRate) && effectsSet;
    };
    std::vector<std::string> failed;
    const int ran = serve
                        ? sim::ServeMachine(headset, haveMicrophone || haveNoise ? &heard : nullptr,
                                            outDir, prepare, &failed)
                        : RunMachine(headset, programme, deviceRate, effects, microphone,
                                     noiseSource, outDir, &failed);
    plat::ResetKernel();
    // What the driver stores (its settings, the effects, the devices it knows) that the machine's
    // disk did not take is a file that could not be written, as any other.
    int exitStatus = ran;
    if (const std::string registry = plat::RegistryWriteFailure(); !registry.empty()) {
        std::printf(
            "tolvan-sim: the machine's registry could not be written: %s; what the driver "
            "stored there in this run is not all kept\n",
            registry.c_str());
        failed.push_back("writing the machine's registry");
        exitStatus = sim::kExitFailed;
    }
    const std::string leaks = plat::PoolLeakReport(atBoot);
    // The run's last line names what failed: its output is long, and each failure is said where
    // it happened.
    if (!leaks.empty()) {
        std::printf("tolvan-sim: shut down with leaks\n%s", leaks.c_str());
        failed.push_back("the kernel layer's shutdown");
        SayFailedSteps(failed);
        return sim::kExitFailed;
    }
    std::printf("tolvan-sim: kernel layer shut down cleanly, no pool leaks\n");
    if (exitStatus == sim::kExitFailed) {
        if (ran == sim::kExitFailed && failed.empty())
            failed.push_back(serve ? "serving the machine" : "the run");
        SayFailedSteps(failed);
    }
    return exitStatus;
}
