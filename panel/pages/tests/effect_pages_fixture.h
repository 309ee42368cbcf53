// What the effect pages' tests share, over the pages' fresh machine (pages_fixture.h): a page of
// the test's markup built in a dialog whose own handler stands for the main window's (it notes
// every change a page reports), the skinned message box answered by the test (each box shown is
// noted by its text key) and the device binding's double.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "pages_fixture.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/ui_dialog.h"

namespace pages_test {

// The dialog's handler: the main window's for the page inside it.
class CRecordingMainHandler : public CBaseHandler, public IMainHandler {
public:
    void ShowMainWindow() override {}
    void MinimizeMainWindow() override {}
    void CloseMainWindow() override {}
    void ReservedMainOperation() override {}
    void NotifyPropertyChanged(const char16_t* text, int show) override {
        Notes().push_back(plat::U8(text ? text : u"") + ":" + std::to_string(show));
    }
    void CacheMasterVolume() override {}
    static std::vector<std::string>& Notes() {
        static std::vector<std::string> notes;
        return notes;
    }
};

// The texts the pages look up by key; the message box is known by the key of its text.
inline const std::pair<const char16_t*, const char16_t*> kPageTexts[] = {
    {u"ml_SpeakerEQ_ProfileName_Prompt", u"Preset name"},
    {u"ml_SpeakerEQ_Item_Custom", u"Custom"},
    {u"ml_DialogMsgBox_Error", u"Error"},
    {u"ml_DialogMsgBox_Warning", u"Warning"},
    {u"ml_SpeakerEQ_ProfileName_LoadError", u"load error"},
    {u"ml_SpeakerEQ_ProfileName_DeleteError", u"delete error"},
    {u"ml_SpeakerEQ_ProfileName_ContentSameAsPreset", u"same as preset"},
    {u"ml_SpeakerEQ_ProfileName_Invalid", u"invalid name"},
    {u"ml_SpeakerEQ_ProfileName_SaveError", u"save error"},
    {u"ml_SpeakerEQ_HasTheSameUserDefineName", u"name exists"},
    {u"ml_PanelProfile_HasTheSameSettingInProfileList", u"same levels"},
    {u"ml_SpeakerEQ_PresetFile_Damaged", u"file damaged"},
    {u"ml_Page_Refused_NoEndpoint", u"not connected"},
    {u"ml_Page_Refused_NotOffered", u"not offered"},
    {u"ml_Page_Refused_Value", u"bad value"},
    {u"ml_Page_Refused_Failed", u"refused"},
};

// The skinned message box as the test answers it: each box notes the key of its text and
// returns the next answer the test gave (IDOK when none is left).
class CAnsweredBox : public CDialog {
public:
    explicit CAnsweredBox(std::vector<std::string>* shown, std::deque<int>* answers)
        : shown_(shown), answers_(answers) {}
    INT_PTR DoModal() override {
        CLumivetApp* app = GetLumivetApp();
        const std::u16string text = app ? app->GetLanguageText(u"ml_Message_Text") : u"";
        std::string key = "(" + plat::U8(text) + ")";
        for (const auto& [known, known_text] : kPageTexts)
            if (text == known_text)
                key = plat::U8(known);
        shown_->push_back(key);
        if (answers_->empty())
            return IDOK;
        const int answer = answers_->front();
        answers_->pop_front();
        return answer;
    }

private:
    std::vector<std::string>* shown_;
    std::deque<int>* answers_;
};

// The panel's subsystems, with the message box answered by the test.
class CAnsweringSubsystems : public IAppSubsystems {
public:
    explicit CAnsweringSubsystems(CPanelSubsystems* real) : real_(real) {}
    void CreateMarkupController() override { real_->CreateMarkupController(); }
    void ReleaseMarkupController() override { real_->ReleaseMarkupController(); }
    CDialog* CreateMarkupDialog(UINT templateId, CWnd* parent,
                                const std::u16string& markupPath) override {
        return new CAnsweredBox(&boxes, &answers);
    }
    bool CreateDeviceBinding() override { return real_->CreateDeviceBinding(); }
    bool InitializeDeviceBinding() override { return real_->InitializeDeviceBinding(); }
    void ReleaseDeviceBinding() override { real_->ReleaseDeviceBinding(); }
    CDialog* CreateMainDialog() override { return real_->CreateMainDialog(); }
    IEventListener* GetHandlerListeners(IHandler* handler) override {
        return real_->GetHandlerListeners(handler);
    }
    void ReleaseHandler(IHandler* handler) override { real_->ReleaseHandler(handler); }
    void ShowTrayIcon(bool show) override { real_->ShowTrayIcon(show); }
    void RestoreMainWindow() override { real_->RestoreMainWindow(); }

    // The text keys of the boxes shown, in order, and the answers still to give.
    std::vector<std::string> boxes;
    std::deque<int> answers;

private:
    CPanelSubsystems* real_;
};

class EffectPageTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        RegisterHandlerClass(u"TestEffectMain", CreateHandlerObject<CRecordingMainHandler>);
        CRecordingMainHandler::Notes().clear();
        // The application again, answering its message boxes through the test.
        app.reset();
        answering = std::make_unique<CAnsweringSubsystems>(subsystems.get());
        app = std::make_unique<CLumivetApp>(answering.get());
        app->InitPaths();
        app->settings = std::make_unique<AppSettings>(*app, 0x0409);
        app->settings->WelcomeMsg = 0;
        app->languageTable = std::make_unique<LanguageTable>();
        for (const auto& [key, text] : kPageTexts)
            app->SetLanguageText(key, text);
        driver.listed = 1;
    }
    void TearDown() override {
        host.reset();
        app.reset();
        PagesTest::TearDown();
    }

    // Builds the page's markup (controls only) as the panel Name of a dialog and tells the page it
    // is loaded, as the markup layer tells a page file's root; the page's handler, or null.
    template <class Handler>
    Handler* Build(const std::string& pageName, const std::string& controls) {
        WriteSkin("TestEffectHost.zml",
                  "<Window Name=\"TestEffectMain\" Width=\"520\" Height=\"400\" "
                  "Background.Image=\"background.png\">\n  <Canvas Name=\"" +
                      pageName + "\" Left=\"0\" Top=\"0\" Width=\"520\" Height=\"400\">\n" +
                      controls + "  </Canvas>\n</Window>\n");
        host = std::make_unique<CUIDialog>(CUIDialog::kDialogTemplate, nullptr);
        host->modeless = 1;
        host->markupPath = app->skinFolder + u"TestEffectHost.zml";
        if (!host->Create(CUIDialog::kDialogTemplate, nullptr))
            return nullptr;
        auto* main = dynamic_cast<CBaseHandler*>(host->attachedHandler);
        CxSkinCtrl* page = main ? main->FindControl(plat::U16(pageName)) : nullptr;
        IHandler* handler = page ? HandlerOfLayer(page) : nullptr;
        if (handler == nullptr)
            return nullptr;
        handler->OnMarkupLoaded();
        return dynamic_cast<Handler*>(
            static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(handler)));
    }

    // The double's integer of the speaker (or the endpoint type given).
    int32_t& Value(const std::u16string& name, int32_t type = EndpointType_Speaker) {
        return driver.integers[panel_test::DriverInstanceDouble::Key(type, name)];
    }
    bool Has(const std::u16string& name, int32_t type = EndpointType_Speaker) {
        return driver.integers.count(panel_test::DriverInstanceDouble::Key(type, name)) != 0;
    }
    // The writes since the last call, as "<name>=<value>" without the endpoint type.
    std::vector<std::string> TakeWrites() {
        std::vector<std::string> taken;
        for (const std::string& w : driver.writeLog)
            taken.push_back(w.substr(w.find('.') + 1));
        driver.writeLog.clear();
        driver.writes.clear();
        return taken;
    }
    static std::vector<std::string> TakeNotes() {
        std::vector<std::string> taken;
        taken.swap(CRecordingMainHandler::Notes());
        return taken;
    }

    std::unique_ptr<CAnsweringSubsystems> answering;
    std::unique_ptr<CUIDialog> host;
};

}  // namespace pages_test
