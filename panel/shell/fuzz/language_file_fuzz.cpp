// The panel's language files, which anyone who can write to the program folder can change: a
// language folder holding a file of any bytes beside its good common file loads (the good file's
// texts, and whatever the other file holds that reads as texts) or skips that file; nothing
// crashes, and every text of the table is found again under a key that holds it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/shell/lumivet_app.h"
#include "platform/testing/scratch_root.h"
#include "platform/win32/windows_path.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// Test double of the panel's parts above the application object: loading languages needs none.
class NoSubsystems : public IAppSubsystems {
public:
    void CreateMarkupController() override {}
    void ReleaseMarkupController() override {}
    CDialog* CreateMarkupDialog(UINT, CWnd*, const std::u16string&) override { return nullptr; }
    bool CreateDeviceBinding() override { return false; }
    bool InitializeDeviceBinding() override { return false; }
    void ReleaseDeviceBinding() override {}
    CDialog* CreateMainDialog() override { return nullptr; }
    IEventListener* GetHandlerListeners(IHandler*) override { return nullptr; }
    void ReleaseHandler(IHandler*) override {}
    void ShowTrayIcon(bool) override {}
    void RestoreMainWindow() override {}
};

constexpr char kLanguageFolder[] = "C/Program Files/Tolvan/lang/en-US/";

struct Program {
    ptest::ScratchMachineRoot root{"language-fuzz"};
    NoSubsystems subsystems;
    CLumivetApp app{&subsystems};

    Program() {
        plat::SetModuleFileName(u"C:\\Program Files\\Tolvan\\Panel.exe");
        app.useCommonAppData = 0;
        app.InitPaths();
        root.WriteBytes(std::string(kLanguageFolder) + "common.xaml",
                        "<ResourceDictionary>\n"
                        "  <sys:String x:Key=\"LanguageName\">en-US</sys:String>\n"
                        "  <sys:String x:Key=\"ml_Main_Title\">Panel</sys:String>\n"
                        "</ResourceDictionary>\n");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Program& program = *new Program;
    program.root.WriteBytes(std::string(kLanguageFolder) + "pages.xaml",
                            std::string(reinterpret_cast<const char*>(data), size));
    Check(program.app.LoadLanguage(u"en-US"));
    Check(program.app.languageTable != nullptr);
    for (const auto& [key, text] : *program.app.languageTable) {
        const std::u16string found = program.app.FindKeyByText(text);
        Check(program.app.GetLanguageText(found) == text);
    }
    return 0;
}
