// The built skin against the English language file: every language key that the skin's markup
// shows (texts and tooltips) has an English text, so no window of the panel shows a bare key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "panel/pages/panel_subsystems.h"
#include "panel/shell/lumivet_app.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"
#include "platform/registry/registry_store.h"
#include "tools/tolvan-panel/panel_install.h"

namespace {

TEST(BuiltSkin, EveryKeyTheMarkupShowsHasAnEnglishText) {
    TempFolder machine;
    std::shared_ptr<plat::CRegistryStore> store;
    ASSERT_EQ(plat::CRegistryStore::Open((machine.Root() / "registry.db").string(), &store),
              plat::RegResult::Ok);
    plat::SetRegistryStore(store);
    std::string problem;
    ASSERT_TRUE(panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &problem)) << problem;
    CPanelSubsystems subsystems;
    CLumivetApp app(&subsystems);
    app.InitPaths();
    ASSERT_TRUE(app.LoadLanguage(u"en-US"));

    // Keys filled in while the panel runs (the message box's own) are not texts of the file.
    const std::regex key("\"(ml_[A-Za-z0-9_]+)\"");
    std::set<std::string> missing;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(TOLVAN_PANEL_IMAGE) / "Skin")) {
        if (entry.path().extension() != ".zml")
            continue;
        ++files;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) {
            const std::string name = (*it)[1];
            if (name.rfind("ml_Message_", 0) == 0)
                continue;
            if (app.GetLanguageText(plat::Utf8ToUtf16(name)).empty())
                missing.insert(entry.path().filename().string() + ": " + name);
        }
    }
    EXPECT_GT(files, 3u);
    EXPECT_TRUE(missing.empty()) << *missing.begin();
    plat::SetRegistryStore(nullptr);
}

}  // namespace
