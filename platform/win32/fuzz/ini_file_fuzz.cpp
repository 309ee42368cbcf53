// INI files are edited by users: any bytes must parse, answer queries, take a change and write
// back without crashing, and a file written once must read back to the same content.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::CIniFile ini;
    ini.Parse(std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& section : ini.SectionNames()) {
        std::vector<std::u16string> keys;
        ini.KeyNames(section, &keys);
        for (const auto& key : keys) {
            std::u16string value;
            if (!ini.Find(section, key, &value))
                abort();
        }
        std::vector<std::u16string> entries;
        ini.Entries(section, &entries);
    }
    ini.Set(u"Setting", u"SystemTray", u"1");
    std::u16string value;
    if (!ini.Find(u"setting", u"systemtray", &value) || value != u"1")
        abort();
    std::string once = ini.Serialize();
    plat::CIniFile again;
    again.Parse(once);
    if (again.Serialize() != once)
        abort();
    ini.DeleteKey(u"Setting", u"SystemTray");
    ini.ReplaceSection(u"Other", {u"a=1", u"b=2"});
    ini.DeleteSection(u"Other");
    return 0;
}
