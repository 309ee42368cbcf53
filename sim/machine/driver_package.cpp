#include "sim/machine/driver_package.h"

#include <filesystem>
#include <system_error>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/kernel/file.h"

namespace sim {

std::vector<PackageFile> DriverPackage(const std::u16string& service) {
    if (service != u"TOLVANMZ4")
        return {};
    return {{std::string(TOLVAN_DRIVER_DATA_DIR) + "/QziFltr.dll", u"System32", u"QziFltr.dll"}};
}

bool InstallPackage(const std::vector<PackageFile>& files, std::vector<std::string>* log) {
    bool all = true;
    plat::PrepareMachineRoot();
    for (const PackageFile& file : files) {
        const std::string shown =
            "\\SystemRoot\\" + plat::Utf16ToUtf8(file.folder) + "\\" + plat::Utf16ToUtf8(file.name);
        // Existing folders and files are found under any case, as Windows finds them.
        const std::string folder = plat::ResolveNoCase(plat::SystemRootHostPath(), {file.folder});
        const std::string target = plat::ResolveNoCase(folder, {file.name});
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // Copied beside the target and renamed over it, so that a failed copy never leaves a
        // half-written file under the name the driver opens.
        const std::string partial = target + ".partial";
        if (!error)
            std::filesystem::copy_file(file.source, partial,
                                       std::filesystem::copy_options::overwrite_existing, error);
        if (!error)
            std::filesystem::rename(partial, target, error);
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            log->push_back("driver package: " + shown + " not installed: cannot copy " +
                           file.source + " (" + error.message() + ")");
            all = false;
            continue;
        }
        log->push_back("driver package: " + shown + " installed");
    }
    return all;
}

}  // namespace sim
