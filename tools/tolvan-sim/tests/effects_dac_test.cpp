// The speaker's effects switched from user mode, heard at the headset: each effect is switched
// on through the gateway with tolvan-sim's --effects settings (the private property set, as a
// configuration client uses it), a short programme made to show it plays through the real
// driver, and the DAC's recording is measured against the same programme played with the effect
// off; switched off again, the recording is bit for bit the one before. The settings stay over
// an unplug and replug and over a restart of the machine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sim/headset/default_headset.h"
#include "sim/headset/speech_like.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/effect_settings.h"
#include "tools/tolvan-sim/signal_analysis.h"
#include "tools/tolvan-sim/speaker_playback.h"
#include "tools/tolvan-sim/tests/loaded_machine.h"

// In the sanitizer build the report's picture draws text through fontconfig (see
// report_picture_test.cpp, which excuses its blocks for this program).

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRate = 48000;
constexpr size_t kSpectrum = 4096;

// A stereo programme from two channel functions of time.
sim::Programme Stereo(double seconds, const std::function<double(double)>& left,
                      const std::function<double(double)>& right) {
    sim::Programme programme;
    programme.name = "a test programme";
    programme.format = sim::WaveFormatOf(2, kRate, 16);
    const size_t frames = size_t(seconds * kRate);
    std::vector<int16_t> samples;
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        // 5 ms fades keep the edges from spraying every frequency.
        const double fade = std::min({1.0, t / 0.005, (seconds - t) / 0.005});
        for (double v : {left(t), right(t)})
            samples.push_back(int16_t(std::lround(std::clamp(v * fade, -1.0, 1.0) * 32767)));
    }
    programme.bytes.resize(samples.size() * 2);
    std::memcpy(programme.bytes.data(), samples.data(), programme.bytes.size());
    return programme;
}

std::function<double(double)> Sine(double hz, double amplitude) {
    return [=](double t) { return amplitude * std::sin(2 * kPi * hz * t); };
}

std::function<double(double)> Sum(std::function<double(double)> a,
                                  std::function<double(double)> b) {
    return [=](double t) { return a(t) + b(t); };
}

std::function<double(double)> Silence() {
    return [](double) { return 0.0; };
}

// Deterministic white noise of a given RMS, a different sequence per seed.
std::function<double(double)> Noise(double rms, uint32_t seed) {
    auto values = std::make_shared<std::vector<double>>();
    uint32_t state = seed;
    for (size_t n = 0; n < kRate * 2; ++n) {
        state = state * 1664525u + 1013904223u;
        values->push_back((double(state >> 8) / double(1u << 24) * 2 - 1) * rms * std::sqrt(3.0));
    }
    return [values](double t) { return (*values)[size_t(t * kRate) % values->size()]; };
}

std::function<double(double)> Speech(double gain) {
    auto voice = std::make_shared<std::vector<float>>(sim::SpeechLikeSignal(kRate, 1.0));
    return [voice, gain](double t) { return gain * (*voice)[size_t(t * kRate) % voice->size()]; };
}

// The recording from the programme's onset on: a recording starts with the path's latency of
// silence, which differs by a packet or so from play to play.
sim::Signal FromOnset(const sim::Signal& s) {
    sim::Signal out = s;
    size_t first = 0;
    while (first < s.samples.size() && std::fabs(s.samples[first]) < 1.0 / 4096)
        ++first;
    out.samples.erase(out.samples.begin(), out.samples.begin() + long(first - first % s.channels));
    return out;
}

// The level of a band from 50 ms (past a stage's first blocks) to `to` seconds, before the
// programme's fade-out, whose edge spreads over every band.
double Band(const sim::Signal& s, double lowHz, double highHz, int channel = -1,
            size_t size = kSpectrum, double to = 0.35) {
    const auto spectrum = sim::AverageSpectrum(s, size, s.FrameAt(0.05), s.FrameAt(to), channel);
    return sim::BandLevelDb(spectrum, s.rate, size, lowHz, highHz);
}

// What the equaliser does to a tone at the centre of one band raised by `db` while the other
// nine stay at 0: the engine holds a channel's mean gain at 0 dB, so that band plays at
// db - db / 10 and the others at -db / 10. The bands run in parallel, each adding
// (gain - 1) x its resonator to the dry signal; a resonator gives 0.562 at its own centre and
// the other nine together the rest of 1 there.
struct EqTones {
    double centre, elsewhere;  // dB
};
EqTones EqDesign(double db) {
    const double raised = std::pow(10, (db - db / 10) / 20), others = std::pow(10, -db / 200);
    return {20 * std::log10(1 + (raised - 1) * 0.562 + (others - 1) * (1 - 0.562)),
            20 * std::log10(others)};
}

// A tone in band 3 (125 Hz) and one in band 8 (4 kHz), on both channels.
sim::Programme EqProgramme() {
    return Stereo(0.4, Sum(Sine(125, 0.1), Sine(4000, 0.1)), Sum(Sine(125, 0.1), Sine(4000, 0.1)));
}

// Mid (L + R) / 2 against side (L - R) / 2 over the recording, in dB.
double MidOverSide(const sim::Signal& s) {
    double mid = 0, side = 0;
    for (size_t n = s.FrameAt(0.05); n < s.Frames(); ++n) {
        const double l = s.samples[2 * n], r = s.samples[2 * n + 1];
        mid += (l + r) * (l + r);
        side += (l - r) * (l - r);
    }
    return 10 * std::log10(mid / std::max(side, 1e-20));
}

// The default headset with the chip whose feature record offers karaoke with its key shift and
// vocal fading (the default chip offers neither).
std::unique_ptr<plat::UsbDevice> KaraokeHeadset() {
    return sim::MakeKaraokeHeadset();
}

// The laboratory headset: 7.1 speakers on the chip whose record offers every effect, the
// decoders and smart volume among them.
std::unique_ptr<plat::UsbDevice> LabHeadset() {
    return sim::MakeLabHeadset();
}

// A matrix-encoded stereo programme: a 500 Hz tone in phase on both channels (the front of the
// image) and a 2 kHz tone in opposite phase (its surround).
sim::Programme MatrixEncoded() {
    return Stereo(0.6, Sum(Sine(500, 0.2), Sine(2000, 0.2)), Sum(Sine(500, 0.2), Sine(2000, -0.2)));
}

// The DAC's channels of the 7.1 speakers: the front pair, centre and LFE, then the two rear
// pairs (surround and back).
constexpr int kFrontPair[] = {0, 1};
constexpr int kCentre = 2;
constexpr int kRearPairs[] = {4, 5, 6, 7};

// The programme's surround tone over its front tone on a channel, in dB.
double SurroundOverFront(const sim::Signal& s, int channel) {
    return Band(s, 1900, 2100, channel, kSpectrum, 0.55) -
           Band(s, 450, 550, channel, kSpectrum, 0.55);
}

// Off, a stereo programme leaves the rear pairs of a 7.1 headset silent; a decoder switched on
// plays the programme there, its surround steered to the rear pairs, its front to the centre and
// the front pair. Each channel's levels are printed.
void ExpectSurroundDecoded(const char* decoder, const sim::Signal& off, const sim::Signal& on) {
    for (int c = 0; c < 8; ++c)
        std::printf(
            "%s on, DAC channel %d: 2 kHz %.1f dB, 500 Hz %.1f dB (off: %.1f, %.1f)\n", decoder, c,
            Band(on, 1900, 2100, c, kSpectrum, 0.55), Band(on, 450, 550, c, kSpectrum, 0.55),
            Band(off, 1900, 2100, c, kSpectrum, 0.55), Band(off, 450, 550, c, kSpectrum, 0.55));
    // The front tone, in phase, is the centre's.
    EXPECT_GT(Band(on, 450, 550, kCentre, kSpectrum, 0.55),
              Band(on, 1900, 2100, kCentre, kSpectrum, 0.55) + 40.0);
    double front = 0;
    for (int c : kFrontPair)
        front += SurroundOverFront(on, c) / 2;
    for (int c : kRearPairs) {
        SCOPED_TRACE(c);
        EXPECT_LT(Band(off, 1900, 2100, c, kSpectrum, 0.55), -80.0);
        EXPECT_LT(Band(off, 450, 550, c, kSpectrum, 0.55), -80.0);
        EXPECT_GT(Band(on, 1900, 2100, c, kSpectrum, 0.55), -50.0);
        EXPECT_GT(SurroundOverFront(on, c), front + 6.0);
    }
}

class EffectsFixture {
public:
    // With no headset given, the default one.
    explicit EffectsFixture(std::unique_ptr<plat::UsbDevice> headset = nullptr) {
        EXPECT_EQ(sim_.loaded, STATUS_SUCCESS);
        EXPECT_EQ(headset ? machine_->Plug(std::move(headset)) : machine_->PlugDefaultHeadset(),
                  STATUS_SUCCESS);
    }

    // Plays the programme and answers what the DAC received, from the programme's onset on.
    sim::Signal Play(const sim::Programme& programme) {
        sim::SpeakerPlayback playback(*machine_);
        std::string error;
        EXPECT_TRUE(playback.Play(programme, root_.Path(), &error)) << error;
        const auto& f = playback.Figures();
        EXPECT_EQ(f.dac.underruns, 0u);
        return FromOnset(sim::SignalOfPcm(playback.Recording(), f.dacFormat.subframeSize, false,
                                          f.dacFormat.channels, f.dacFormat.rate));
    }

    // Applies tolvan-sim's --effects list through the gateway.
    void Set(const std::string& list) {
        std::vector<sim::EffectValue> values;
        std::string error;
        ASSERT_TRUE(sim::ParseEffectSettings(list, &values, &error)) << error;
        std::vector<std::string> applied;
        ASSERT_TRUE(sim::ApplyEffectSettings(*machine_, values, &applied, &error)) << error;
    }

    double Read(const std::string& name) {
        double value = -1;
        std::string error;
        EXPECT_TRUE(
            sim::ReadEffectSetting(*machine_, sim::EffectSettingIndex(name), &value, &error))
            << error;
        return value;
    }

    sim::Machine& Machine() { return *machine_; }

private:
    tolvan_sim_test::LoadedMachine sim_{"effects-dac"};
    ptest::ScratchMachineRoot& root_ = sim_.root;
    std::unique_ptr<sim::Machine>& machine_ = sim_.machine;
};

// An effect, the programme that shows it and what the recording shows with it on (`on`) against
// the recording with it off (`off`).
struct EffectCase {
    const char* name;
    const char* on;
    const char* off;
    std::function<sim::Programme()> programme;
    std::function<void(const sim::Signal& off, const sim::Signal& on)> expect;
    std::function<std::unique_ptr<plat::UsbDevice>()> headset = nullptr;  // null: the default
};

const EffectCase kEffects[] = {
    // +12 dB on band 8 (4 kHz): its tone rises as the equaliser's design says, the 125 Hz
    // tone of band 3 falls by the mean.
    {"Equaliser", "eq=on,eq.band8=12", "eq=off", EqProgramme,
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_NEAR(Band(on, 3800, 4200) - Band(off, 3800, 4200), EqDesign(12).centre, 0.5);
         EXPECT_NEAR(Band(on, 115, 135) - Band(off, 115, 135), EqDesign(12).elsewhere, 0.3);
     }},
    // A voice in the middle of the image over independent noise on each side: the voice is
    // lifted, so the middle gains on the sides.
    {"VoiceClarity", "voiceclarity=on,voiceclarity.level=10", "voiceclarity=off",
     [] { return Stereo(0.6, Sum(Speech(0.5), Noise(0.05, 1)), Sum(Speech(0.5), Noise(0.05, 2))); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_GT(MidOverSide(on), MidOverSide(off) + 3.0);
     }},
    // A 50 Hz tone: virtual bass adds its harmonics, where there was nothing (long stretches
    // keep the tone's own skirts out of the harmonics' band); the headphones play them at the
    // headset's volume, -20 dB.
    {"VirtualBass", "virtualbass=on,virtualbass.level=10", "virtualbass=off",
     [] { return Stereo(0.6, Sine(50, 0.25), Sine(50, 0.25)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_LT(Band(off, 90, 260, -1, 16384, 0.55), -80.0);
         EXPECT_GT(Band(on, 90, 260, -1, 16384, 0.55), -40.0 - 20.0);
     }},
    // A 5 kHz tone: the enhancer adds harmonics above 12 kHz (15 kHz from the rectified band)
    // and lifts the presence region.
    {"Clarivex", "clarivex=on,clarivex.level=10", "clarivex=off",
     [] { return Stereo(0.4, Sine(5000, 0.25), Sine(5000, 0.25)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_LT(Band(off, 14000, 16000), -80.0);
         EXPECT_GT(Band(on, 14000, 16000), -60.0);
         EXPECT_GT(Band(on, 4800, 5200), Band(off, 4800, 5200) + 0.5);
     }},
    // Loud noise far above the target loudness: adaptive volume turns it down.
    {"AdaptiveVolume", "adaptivevolume=on,adaptivevolume.level=0", "adaptivevolume=off",
     [] { return Stereo(0.8, Noise(0.3, 3), Noise(0.3, 4)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         const size_t late = on.FrameAt(0.5), end = on.FrameAt(0.75);
         EXPECT_LT(sim::LevelDb(on, late, end), sim::LevelDb(off, late, end) - 3.0);
     }},
    // A tone on the left alone: the room virtualiser plays the room on both ears, the far ear
    // within 20 dB of the near one.
    {"RoomVirtualiser", "roomvirtualiser=on", "roomvirtualiser=off",
     [] { return Stereo(0.4, Sine(1000, 0.25), Silence()); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_LT(Band(off, 900, 1100, 1), -80.0);
         EXPECT_GT(Band(on, 900, 1100, 1), Band(on, 900, 1100, 0) - 20.0);
     }},
    // A short tone, then silence: the global reverb rings on after it.
    {"GlobalReverb", "reverb=5", "reverb=0",
     [] {
         return Stereo(
             0.5, [](double t) { return t < 0.2 ? 0.25 * std::sin(2 * kPi * 1000 * t) : 0; },
             [](double t) { return t < 0.2 ? 0.25 * std::sin(2 * kPi * 1000 * t) : 0; });
     },
     [](const sim::Signal& off, const sim::Signal& on) {
         const size_t from = off.FrameAt(0.3), to = off.FrameAt(0.45);
         EXPECT_LT(sim::LevelDb(off, from, to), -80.0);
         EXPECT_GT(sim::LevelDb(on, from, to), -50.0);
     }},
    // Karaoke's key shift, an octave up: a 500 Hz tone plays at 1 kHz.
    {"KaraokeKeyShift", "karaoke=on,karaoke.keyshift=on,karaoke.key=12", "karaoke=off",
     [] { return Stereo(0.5, Sine(500, 0.25), Sine(500, 0.25)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_GT(Band(off, 450, 550, -1, kSpectrum, 0.45),
                   Band(off, 950, 1050, -1, kSpectrum, 0.45) + 40);
         EXPECT_GT(Band(on, 950, 1050, -1, kSpectrum, 0.45),
                   Band(on, 450, 550, -1, kSpectrum, 0.45) + 10);
     },
     KaraokeHeadset},
    // Vocal fading takes out what is in the middle of the image and leaves the sides.
    {"KaraokeVocalFading", "karaoke=on,karaoke.vocalfading=on,karaoke.vocalfading.level=100",
     "karaoke=off",
     [] { return Stereo(0.5, Sum(Sine(1000, 0.2), Sine(300, 0.2)), Sine(1000, 0.2)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         EXPECT_LT(Band(on, 950, 1050, -1, kSpectrum, 0.45),
                   Band(off, 950, 1050, -1, kSpectrum, 0.45) - 10);
         EXPECT_NEAR(Band(on, 280, 320, 0, kSpectrum, 0.45),
                     Band(off, 280, 320, 0, kSpectrum, 0.45), 3);
     },
     KaraokeHeadset},
    // The laboratory headset's matrix decoders on its 7.1 speakers: the programme's surround
    // fills both rear pairs, which the stereo programme leaves silent without them.
    {"LabMx2xDecoder", "mx2x=on", "mx2x=off", MatrixEncoded,
     [](const sim::Signal& off, const sim::Signal& on) { ExpectSurroundDecoded("Mx2x", off, on); },
     LabHeadset},
    {"LabNexaDecoder", "nexa=on", "nexa=off", MatrixEncoded,
     [](const sim::Signal& off, const sim::Signal& on) { ExpectSurroundDecoded("Nexa", off, on); },
     LabHeadset},
    // A quiet passage (-40 dBFS): levelling brings it up towards its target, where the ceiling
    // alone leaves it as it is.
    {"LabSmartVolumeLevelling", "smartvolume=1", "smartvolume=0",
     [] { return Stereo(2.0, Sine(1000, 0.01), Sine(1000, 0.01)); },
     [](const sim::Signal& off, const sim::Signal& on) {
         const size_t late = on.FrameAt(1.5), end = on.FrameAt(1.9);
         const double before = sim::ChannelLevelDb(off, 0, late, end),
                      after = sim::ChannelLevelDb(on, 0, late, end);
         std::printf("smart volume levelling, front left 1.5 to 1.9 s: off %.1f dB, on %.1f dB\n",
                     before, after);
         EXPECT_GT(after, before + 6.0);
     },
     LabHeadset},
};

class EffectOnTheDac : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectOnTheDac, ChangesWhatTheHeadsetHearsAndOffIsBitExact) {
    const EffectCase& c = GetParam();
    EffectsFixture f(c.headset ? c.headset() : nullptr);
    const sim::Programme programme = c.programme();
    const sim::Signal before = f.Play(programme);
    ASSERT_GT(before.Frames(), size_t(0.3 * before.rate));
    f.Set(c.on);
    const sim::Signal on = f.Play(programme);
    c.expect(before, on);
    f.Set(c.off);
    const sim::Signal after = f.Play(programme);
    // The same stretch of both: recordings end with a little more or less of the tail.
    const size_t frames = std::min(before.Frames(), after.Frames());
    ASSERT_GT(frames, size_t(0.3 * before.rate));
    EXPECT_TRUE(std::equal(before.samples.begin(),
                           before.samples.begin() + long(frames * before.channels),
                           after.samples.begin()))
        << "switched off, " << c.name << " does not pass the programme through unchanged";
}

INSTANTIATE_TEST_SUITE_P(Effects, EffectOnTheDac, ::testing::ValuesIn(kEffects),
                         [](const auto& info) { return std::string(info.param.name); });

// The equaliser's settings, set from user mode, stay with the headset: after an unplug and
// replug and after the machine restarts, the driver reads them back and the DAC hears them.
TEST(EffectSettings, SurviveUnplugReplugAndRestart) {
    EffectsFixture f;
    const sim::Programme programme = EqProgramme();
    const sim::Signal plain = f.Play(programme);
    f.Set("eq=on,eq.band8=12,clarivex.level=3");
    auto lift = [&](const sim::Signal& s) {
        return (Band(s, 3800, 4200) - Band(plain, 3800, 4200)) -
               (Band(s, 115, 135) - Band(plain, 115, 135));
    };
    auto expectKept = [&](const char* when) {
        EXPECT_EQ(f.Read("eq"), 1.0) << when;
        EXPECT_EQ(f.Read("eq.band8"), 12.0) << when;
        EXPECT_EQ(f.Read("clarivex.level"), 3.0) << when;
        EXPECT_NEAR(lift(f.Play(programme)), EqDesign(12).centre - EqDesign(12).elsewhere, 0.5)
            << when;
    };
    expectKept("set");
    ASSERT_EQ(f.Machine().Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(f.Machine().PlugDefaultHeadset(), STATUS_SUCCESS);
    expectKept("after an unplug and replug");
    ASSERT_EQ(f.Machine().Restart(nullptr), STATUS_SUCCESS);
    ASSERT_EQ(f.Machine().PlugDefaultHeadset(), STATUS_SUCCESS);
    expectKept("after a restart");
}

// On a new machine the driver keeps preset 1 with the reverb off: asking for that preset switches
// the reverb on, in each room size, and a larger room rings on longer (its tail falls less from
// just after the burst to half a second later). Switched off, nothing rings.
TEST(EffectSettings, TheFirstReverbPresetRingsInEachRoomSize) {
    EffectsFixture f;
    const auto burst = Noise(0.25, 5);
    const auto gated = [burst](double t) { return t < 0.1 ? burst(t) : 0.0; };
    const sim::Programme programme = Stereo(1.0, gated, gated);
    auto early = [](const sim::Signal& s) {
        return sim::LevelDb(s, s.FrameAt(0.15), s.FrameAt(0.35));
    };
    auto late = [](const sim::Signal& s) {
        return sim::LevelDb(s, s.FrameAt(0.45), s.FrameAt(0.85));
    };
    double lastFall = 1e9;
    for (int room = 0; room < 3; ++room) {
        SCOPED_TRACE(room);
        f.Set("reverb=1,reverb.room=" + std::to_string(room));
        EXPECT_EQ(f.Read("reverb"), 1.0);
        EXPECT_EQ(f.Read("reverb.room"), double(room));
        const sim::Signal on = f.Play(programme);
        EXPECT_GT(early(on), -55.0);
        const double fall = early(on) - late(on);
        std::printf("reverb preset 1, room size %d: tail %.1f dB, %.1f dB lower 0.4 s on\n", room,
                    early(on), fall);
        EXPECT_GT(fall, 0.0);
        EXPECT_LT(fall, lastFall - 2.0);
        lastFall = fall;
    }
    f.Set("reverb=0");
    EXPECT_LT(early(f.Play(programme)), -80.0);
}

// A master switch keeps only what it can apply (on with neither of its effects on is off), so
// the tool writes each effect's master switch after its parts, in whatever order they are
// given: the microphone effect is on after either order, and the switches read back after all
// writes say so.
TEST(EffectSettings, AMasterSwitchIsWrittenAfterItsPartsInEitherOrder) {
    for (const char* list :
         {"mic.effect=on,mic.magicvoice=on", "mic.magicvoice=on,mic.effect=on"}) {
        SCOPED_TRACE(list);
        EffectsFixture f;
        f.Set(list);
        EXPECT_EQ(f.Read("mic.effect"), 1.0);
        EXPECT_EQ(f.Read("mic.magicvoice"), 1.0);
        std::vector<sim::EffectValue> values;
        std::string error;
        ASSERT_TRUE(sim::ParseEffectSettings(list, &values, &error)) << error;
        std::vector<sim::SwitchState> states;
        ASSERT_TRUE(sim::ReadSwitches(f.Machine(), values, &states, &error)) << error;
        ASSERT_EQ(states.size(), 2u);
        for (const sim::SwitchState& state : states)
            EXPECT_TRUE(state.on && state.asked) << state.name;
        EXPECT_EQ(sim::DescribeSwitches(states),
                  "effects on after all writes: mic.magicvoice, mic.effect");
    }
    // Asked on alone, the master switch stays off, and the report says the driver kept it so.
    EffectsFixture f;
    f.Set("mic.magicvoice=off,mic.effect=on");
    std::vector<sim::EffectValue> values;
    std::string error;
    ASSERT_TRUE(sim::ParseEffectSettings("mic.magicvoice=off,mic.effect=on", &values, &error));
    std::vector<sim::SwitchState> states;
    ASSERT_TRUE(sim::ReadSwitches(f.Machine(), values, &states, &error)) << error;
    EXPECT_EQ(sim::DescribeSwitches(states),
              "effects on after all writes: none; asked on but off: mic.effect (the driver keeps a "
              "master switch off while none of its effects is on)");
}

// Names and values the tool does not take are refused before anything reaches the driver, with
// what it takes; an effect the headset does not offer is refused by the driver and named.
TEST(EffectSettings, BadNamesAndValuesAreRefusedWithWhatIsAccepted) {
    struct Case {
        const char* list;
        const char* says;
    };
    const Case cases[] = {
        {"loudness=1", "no effect setting is called \"loudness\"; the names are:\n  eq: "},
        {"eq", "\"eq\" is not NAME=VALUE"},
        {"eq=maybe", "eq (the graphic equaliser) takes on, off, 1 or 0, not \"maybe\""},
        {"eq.band3=21", "takes -20 to 20, not \"21\""},
        {"clarivex.level=2.5", "takes 0 to 10, whole numbers, not \"2.5\""},
        {"virtualbass.frequency=", "not \"\""},
        {"reverb=nan", "not \"nan\""},
        // Decimal only: what the C library would also read as a number is refused.
        {"eq.band1=0x10", "takes -20 to 20, not \"0x10\""},
        {"eq.band1=1e1", "takes -20 to 20, not \"1e1\""},
        {"eq.band1=inf", "not \"inf\""},
        {"eq.band1=-", "not \"-\""},
        {"eq.band1=1.2.3", "not \"1.2.3\""},
        {"mic.magicvoice.preset=5", "mic.magicvoice.preset (magic voice preset) takes 0 to 4"},
        {"", "no NAME=VALUE given"},
    };
    for (const Case& c : cases) {
        std::vector<sim::EffectValue> values;
        std::string error;
        EXPECT_FALSE(sim::ParseEffectSettings(c.list, &values, &error)) << c.list;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.list << ": " << error;
    }
    std::vector<sim::EffectValue> values;
    std::string error;
    ASSERT_TRUE(sim::ParseEffectSettings(" eq = on , eq.band1=-3.5,reverb=0", &values, &error))
        << error;
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(sim::EffectSettingName(values[1].setting), "eq.band1");
    EXPECT_EQ(values[1].value, -3.5);
    ASSERT_TRUE(sim::ParseEffectSettings("eq.band1=+2,eq.band2=.5,eq.band3=4.", &values, &error))
        << error;
    EXPECT_EQ(values[0].value, 2);
    EXPECT_EQ(values[1].value, 0.5);
    EXPECT_EQ(values[2].value, 4);

    // The default headset's speaker has no karaoke.
    EffectsFixture f;
    ASSERT_TRUE(sim::ParseEffectSettings("eq=on,karaoke=on", &values, &error));
    std::vector<std::string> applied;
    EXPECT_FALSE(sim::ApplyEffectSettings(f.Machine(), values, &applied, &error));
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_NE(error.find("the driver refused karaoke = 1 (karaoke): 0xC000000D"), std::string::npos)
        << error;
    // Nor has its microphone an echo; its magic voice it has.
    ASSERT_TRUE(sim::ParseEffectSettings("mic.magicvoice=on,mic.echo=on", &values, &error));
    applied.clear();
    EXPECT_FALSE(sim::ApplyEffectSettings(f.Machine(), values, &applied, &error));
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_NE(error.find("the driver refused mic.echo = 1 (the microphone echo): 0xC0000001 "
                         "STATUS_UNSUCCESSFUL; the headset's microphone may not offer this effect"),
              std::string::npos)
        << error;
}

}  // namespace
