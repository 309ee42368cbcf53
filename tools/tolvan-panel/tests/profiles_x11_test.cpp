// Profiles end to end: the panel on a real X server (a virtual one the test starts), driven with
// the pointer and keyboard through xdotool, against the served machine (`tolvan-sim --serve`,
// another process) through the installed libraries. The headset's settings are kept as a
// profile "Evening" through the add dialog, changed, and brought back by a click on the
// profile's item; what the headset's DAC played of one fixed programme (dac.wav) shows the
// settings each time. The delete dialog removes the profile, the factory default brings back
// what a fresh headset plays, and the settings and information dialogs open from the main
// window. Screenshots go to the build folder for a person to look at.
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "contract/project_version.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_profile_handler.h"
#include "panel/pages/profile_table.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::Shot;
using x11_test::Xdotool;

using x11_test::PumpUntil;

// The programme: three tones the equaliser's bands shape apart, on the right side.
const double kProgramme[] = {250, 1000, 4000};
constexpr double kAmplitude = 12000;
const int kEveningBands[10] = {6, 4, 2, 0, -2, -4, -6, -8, 2, 4};
const int kOtherBands[10] = {-6, -4, -2, 0, 2, 4, 6, 8, -2, -4};

// The level of each tone of the DAC's recording, in the order they were played: consecutive runs
// of one pitch are one tone (a loaded machine may cut a tone into several runs). The level is
// that of the middle half of the tone's longest run, away from the ramps at its ends.
std::vector<std::pair<double, double>> TonesPlayed(const stest::DacChannel& dac) {
    std::vector<std::pair<double, double>> tones;  // pitch, level in dB
    std::pair<size_t, size_t> longest{0, 0};
    double pitch = 0;
    auto close = [&] {
        const size_t length = longest.second - longest.first;
        if (length < dac.rate / 20)
            return;
        double power = 0;
        for (size_t i = longest.first + length / 4; i < longest.second - length / 4; ++i)
            power += double(dac.samples[i]) * dac.samples[i];
        const double count = double(longest.second - length / 4 - (longest.first + length / 4));
        tones.push_back({pitch, 10 * std::log10(power / count / (32768.0 * 32768.0))});
        longest = {0, 0};
    };
    for (const auto& run : stest::Runs(dac)) {
        const double p = stest::PitchOf(dac, run);
        if (p <= 0)
            continue;
        if (std::abs(p - pitch) > pitch / 20) {
            close();
            pitch = p;
        }
        if (run.second - run.first > longest.second - longest.first)
            longest = run;
    }
    close();
    return tones;
}

class CProfileRun {
public:
    CProfileRun(CDriverInstance& binding, served_panel::CRunningPanel& panel, Display* d)
        : binding(binding), panel(panel), d(d) {}

    CMainHandler* Main() { return panel.dialog.MainHandler(); }
    CPanelProfileHandler* Profiles() {
        CMainHandler* main = Main();
        return main ? dynamic_cast<CPanelProfileHandler*>(static_cast<CDynamicObject*>(
                          dynamic_cast<CBaseHandler*>(main->profilePanel)))
                    : nullptr;
    }
    // The open dialog of the page, or null.
    CUIDialog* Dialog(const std::u16string& page) {
        return served_panel::OpenDialog(panel.dialog, page);
    }
    static CxSkinCtrl* Control(CUIDialog* dialog, const std::u16string& name) {
        return served_panel::DialogControl(dialog, name);
    }
    // A left click at the centre of the control in its window.
    bool Click(CWnd* window, CLayerWnd* control) { return x11_test::ClickCentre(window, control); }
    bool ClickMain(const std::u16string& name) {
        CMainHandler* main = Main();
        return main != nullptr && Click(&panel.dialog, main->FindControl(name));
    }
    bool ClickIn(CUIDialog* dialog, const std::u16string& name) {
        return Click(dialog, Control(dialog, name));
    }
    bool Screenshot(CWnd* window, const char* name) {
        RECT r;
        GetWindowRect(window->m_hWnd, &r);
        XSync(d, False);
        return x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                         Shot(name));
    }

    // The speaker's volume of one channel in dB; -1000 when it cannot be read.
    float SpeakerDb(int32_t channel) {
        float db = -1000;
        void* place = &db;
        void* parameter = &channel;
        if (binding.GetProperty(EndpointType_Speaker, u"VolumeControl", &place, PropertyValue_Float,
                                4, &parameter, PropertyValue_Integer, 4, 0, 0) != 0)
            return -1000;
        return db;
    }
    int ReadInt(int32_t type, const std::u16string& name, bool* read = nullptr) {
        int32_t value = 0;
        void* place = &value;
        const bool ok = binding.GetProperty(type, name, &place, PropertyValue_Integer0, 4, nullptr,
                                            0, 0, 0, 0) == 0;
        if (read)
            *read = ok;
        return value;
    }
    // Writes the property and tells the main window, as the pages do.
    void WriteInt(int32_t type, const std::u16string& name, int32_t value) {
        binding.SetProperty(type, name, &value, PropertyValue_Integer0, 4, nullptr, 0, 0, 0);
        if (CMainHandler* main = Main())
            main->NotifyPropertyChanged((binding.EndpointNameFromType(type) + u"." + name).c_str(),
                                        1);
    }
    void SetBands(const int* bands) {
        WriteInt(EndpointType_Speaker, u"Enable_EQ_GFX", 1);
        for (int band = 0; band < 10; ++band)
            WriteInt(EndpointType_Speaker, plat::U16("EQ_Slider" + std::to_string(band + 1)),
                     bands[band]);
    }
    // Every value of the profile table the device can read, by "<type>.<name>".
    std::map<std::string, int> Snapshot() {
        std::map<std::string, int> values;
        for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
            if (row.name.empty() || row.valueKind == ProfileValue_Float)
                continue;
            for (int32_t type : {EndpointType_Speaker, EndpointType_MicIn}) {
                bool read = false;
                const int value = ReadInt(type, row.name, &read);
                if (read)
                    values[std::to_string(type) + "." + plat::U8(row.name)] = value;
            }
        }
        return values;
    }
    // The programme, each tone played to its end.
    bool PlayProgramme() {
        for (double hz : kProgramme) {
            const int ended = panel.dialog.tonesEnded;
            const std::string path = "C:\\Tones\\" + std::to_string(int(hz)) + ".wav";
            if (!binding.PlayTestSound(plat::U16(path), 1) ||
                !PumpUntil([&] { return panel.dialog.tonesEnded > ended; }))
                return false;
        }
        return true;
    }

    CDriverInstance& binding;
    served_panel::CRunningPanel& panel;
    Display* d;
    panel_test::CScriptedSteps script;
};

TEST(ProfilesOnX11, AProfileBringsBackTheSoundItWasMadeWithAndTheDialogsDoWhatTheySay) {
    X11_TEST_OPEN_SCREEN(d);
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start());
    const std::string& root = server.Root();
    ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
    for (double hz : kProgramme)
        machine.folder.WriteBytes("C/Tones/" + std::to_string(int(hz)) + ".wav",
                                  vtest::SineWave(48000, 24000, hz, kAmplitude));
    const std::string profileFolder = root + "/C/ProgramData/Tolvan2/Profile/";

    std::map<std::string, int> fresh, afterFactory;
    std::map<std::string, int> evening, restored;
    {
        served_panel::CServedBinding installed(root);
        CDriverInstance& binding = installed.binding;
        ASSERT_EQ(binding.Initialize(), 1);
        served_panel::CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CProfileRun run(binding, panel, d);
        CPanelProfileHandler* profiles = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            profiles = run.Profiles();
            return profiles != nullptr && profiles->items.size() == 4;
        }));
        EXPECT_EQ(plat::U8(panel.subsystems.DescribeSkinProblems()), "");
        auto custom = [&] {
            auto* item = dynamic_cast<CxSkinButton2*>(profiles->items[u"UserDefine$"]);
            return profiles->currentProfile == u"P_UD" && item && item->GetCheckState();
        };
        // A fresh headset: its equaliser is off, which no built-in profile is.
        ASSERT_TRUE(PumpUntil(custom));
        fresh = run.Snapshot();
        const float freshLeft = run.SpeakerDb(0), freshRight = run.SpeakerDb(1);
        EXPECT_TRUE(run.Screenshot(&panel.dialog, "panel_profiles_fresh.png"));
        ASSERT_TRUE(run.PlayProgramme());  // what a fresh headset plays

        // The user's settings: the equaliser, the microphone's voice and the volume.
        run.SetBands(kEveningBands);
        run.WriteInt(EndpointType_MicIn, u"Enable_MAGICVOICE", 1);
        run.WriteInt(EndpointType_MicIn, u"MagicVoice_Selection", 2);
        const float volume = -14;
        const int32_t all = -1;
        binding.SetProperty(EndpointType_Speaker, u"VolumeControl", &volume, PropertyValue_Float, 4,
                            &all, PropertyValue_Integer, 4, 0);
        evening = run.Snapshot();
        ASSERT_TRUE(run.PlayProgramme());

        // Kept as "Evening" through the add dialog: its name and description typed.
        CUIDialog* add = nullptr;
        run.script.Until("the add dialog",
                         [&] { return (add = run.Dialog(u"Dialog_AddProFile")) != nullptr; });
        run.script.Then("typing the name", [&] {
            // Both boxes still show their greyed hints.
            EXPECT_TRUE(run.Screenshot(add, "panel_profile_add_hints.png"));
            run.ClickIn(add, u"AddProfileName");
            Xdotool({"type", "--delay", "20", "Evening"});
        });
        run.script.Until("the name typed", [&] {
            return CProfileRun::Control(add, u"AddProfileName")->GetText() == u"Evening";
        });
        run.script.Then("typing the description", [&] {
            run.ClickIn(add, u"AddProfileDescription");
            Xdotool({"type", "--delay", "20", "Warm for late hours"});
        });
        run.script.Until("the description typed", [&] {
            return CProfileRun::Control(add, u"AddProfileDescription")->GetText() ==
                   u"Warm for late hours";
        });
        run.script.Then("saving", [&] {
            EXPECT_TRUE(run.Screenshot(add, "panel_profile_add.png"));
            EXPECT_EQ(plat::U8(panel.subsystems.DescribeSkinProblems()), "");
            run.ClickIn(add, u"AddProFileBtnYes");
        });
        ASSERT_TRUE(run.ClickMain(u"AddProfile"));
        ASSERT_TRUE(PumpUntil([&] {
            return run.script.Done() && profiles->currentProfile == u"Profile_Evening";
        })) << "waiting for "
            << run.script.Waiting();
        EXPECT_TRUE(std::filesystem::exists(profileFolder + "Evening.profile"));
        EXPECT_TRUE(std::filesystem::exists(profileFolder + "Evening.zml"));
        ASSERT_NE(profiles->items[u"Profile_Evening"], nullptr);
        EXPECT_EQ(profiles->items[u"Profile_Evening"]->GetTooltip(), u"Warm for late hours");

        // Everything the profile holds changed: no profile is current.
        run.SetBands(kOtherBands);
        run.WriteInt(EndpointType_MicIn, u"Enable_MAGICVOICE", 0);
        run.WriteInt(EndpointType_MicIn, u"MagicVoice_Selection", 0);
        ASSERT_TRUE(PumpUntil(custom));
        ASSERT_TRUE(run.PlayProgramme());

        // The strip pages on to "Evening"; a click on it brings its settings back.
        auto* list = dynamic_cast<CxSkinPanel*>(profiles->FindControl(u"PanelProfileList"));
        ASSERT_NE(list, nullptr);
        CxSkinCtrl* item = profiles->items[u"Profile_Evening"];
        auto shown = [&] {
            RECT r, l;
            item->GetRect(&r);
            list->GetClientRect(&l);
            return r.left >= 0 && r.right <= l.right;
        };
        for (int page = 0; page < 4 && !shown(); ++page) {
            const int before = list->GetScrollPos(false);
            ASSERT_TRUE(run.ClickMain(u"ScrollRight"));
            ASSERT_TRUE(PumpUntil([&] { return list->GetScrollPos(false) != before; }));
        }
        ASSERT_TRUE(shown());
        EXPECT_TRUE(run.Screenshot(&panel.dialog, "panel_profiles.png"));
        ASSERT_TRUE(run.Click(&panel.dialog, item));
        ASSERT_TRUE(PumpUntil([&] { return profiles->currentProfile == u"Profile_Evening"; }));
        restored = run.Snapshot();
        ASSERT_TRUE(run.PlayProgramme());

        // The delete dialog, its confirmation answered "Yes".
        CUIDialog* del = nullptr;
        CUIDialog* box = nullptr;
        run.script.Until("the delete dialog",
                         [&] { return (del = run.Dialog(u"Dialog_DelProFile")) != nullptr; });
        run.script.Then("deleting", [&] {
            EXPECT_EQ(CProfileRun::Control(del, u"PanelProfileSeletDescription")->GetText(),
                      u"Warm for late hours");
            // The profile by its name, not its file's.
            EXPECT_EQ(CProfileRun::Control(del, u"DelProfileBox")->GetText(), u"Evening");
            EXPECT_TRUE(run.Screenshot(del, "panel_profile_delete.png"));
            run.ClickIn(del, u"DelProFileBtnYes");
        });
        run.script.Until("the confirmation",
                         [&] { return (box = run.Dialog(u"DialogMessageBox")) != nullptr; });
        run.script.Then("confirming", [&] { run.ClickIn(box, u"BtnYes"); });
        ASSERT_TRUE(run.ClickMain(u"DeleteProfile"));
        ASSERT_TRUE(PumpUntil([&] {
            return run.script.Done() && profiles->items.count(u"Profile_Evening") == 0;
        })) << "waiting for "
            << run.script.Waiting();
        EXPECT_FALSE(std::filesystem::exists(profileFolder + "Evening.profile"));
        EXPECT_FALSE(std::filesystem::exists(profileFolder + "Evening.zml"));
        EXPECT_EQ(profiles->currentProfile, u"P_UD");

        // The factory default ("/i") brings back what a fresh headset has.
        run.Main()->ApplyFactoryDefault();
        afterFactory = run.Snapshot();
        // The volume written for both channels, and the speaker's balance the main window puts
        // back a moment after a volume change, leave both channels where a fresh headset has them.
        EXPECT_TRUE(PumpUntil([&] {
            return std::abs(run.SpeakerDb(0) - freshLeft) < 0.01f &&
                   std::abs(run.SpeakerDb(1) - freshRight) < 0.01f;
        })) << run.SpeakerDb(0)
            << " " << run.SpeakerDb(1) << " (fresh " << freshLeft << " " << freshRight << ")";
        ASSERT_TRUE(run.PlayProgramme());

        // The settings and information dialogs from the title bar's buttons.
        for (const auto& [button, page, close, shot] :
             {std::tuple{u"BtnSetting", u"Dialog_AppSetting", u"Cancel", "panel_settings.png"},
              std::tuple{u"BtnInfo", u"DialogInfo", u"BtnClose", "panel_information.png"}}) {
            CUIDialog* open = nullptr;
            run.script.Until("the dialog opened by " + plat::U8(button),
                             [&, page = page] { return (open = run.Dialog(page)) != nullptr; });
            run.script.Then("closing it", [&, shot = shot, close = close] {
                EXPECT_TRUE(run.Screenshot(open, shot));
                EXPECT_EQ(plat::U8(panel.subsystems.DescribeSkinProblems()), "");
                if (std::u16string(close) == u"BtnClose") {
                    EXPECT_EQ(CProfileRun::Control(open, u"CPLVer")->GetText(), u"0.1.0.19");
                    // The driver's version, as the served driver answers it: the project's.
                    EXPECT_EQ(plat::U8(CProfileRun::Control(open, u"DriverVer")->GetText()),
                              std::to_string(project_version::kMajor) + "." +
                                  std::to_string(project_version::kMinor));
                } else {
                    // Every language the panel ships is offered, English chosen.
                    auto* languages =
                        dynamic_cast<CxSkinComboBox*>(CProfileRun::Control(open, u"MultiLanguage"));
                    ASSERT_NE(languages, nullptr);
                    EXPECT_EQ(languages->GetCount(), 17);
                    EXPECT_EQ(languages->GetItemText(languages->GetCurSel()), u"en-US");
                }
                run.ClickIn(open, close);
            });
            ASSERT_TRUE(run.ClickMain(button));
            ASSERT_TRUE(
                PumpUntil([&] { return run.script.Done() && run.Dialog(page) == nullptr; }));
        }
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);

    // The device's settings: the profile brought back exactly what it was made of, the factory
    // default what the fresh headset had.
    for (const auto& [key, value] : evening) {
        if (key.find("Volume") == std::string::npos) {
            EXPECT_EQ(restored[key], value) << key;
        }
    }
    EXPECT_EQ(afterFactory, fresh);

    // What the DAC played: five times the programme; the profile's sound equals the sound it was
    // made with, the changed settings' sound did not, and the factory default sounds as new.
    const stest::DacChannel right = stest::ReadDac(server.DacPath(), 1);
    const auto tones = TonesPlayed(right);
    ASSERT_EQ(tones.size(), 15u);
    auto level = [&](int programme, int tone) {
        EXPECT_NEAR(tones[size_t(programme * 3 + tone)].first, kProgramme[tone],
                    kProgramme[tone] / 20);
        return tones[size_t(programme * 3 + tone)].second;
    };
    double largestChange = 0;
    for (int tone = 0; tone < 3; ++tone) {
        SCOPED_TRACE(kProgramme[tone]);
        EXPECT_NEAR(level(3, tone), level(1, tone), 0.05);  // Evening chosen again
        EXPECT_NEAR(level(4, tone), level(0, tone), 0.05);  // the factory default
        largestChange = std::max(largestChange, std::abs(level(2, tone) - level(1, tone)));
    }
    EXPECT_GT(largestChange, 6);
}

}  // namespace
