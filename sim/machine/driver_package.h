// What Windows' installer puts on the disk for a driver before the driver is first loaded: the
// files its INF lists, each copied into its destination folder below \SystemRoot. The driver's
// own binary is linked into the machine, so a package here holds only the data files that the
// driver opens at run time by their Windows paths.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct PackageFile {
    std::string source;     // the file as the build makes it (host path)
    std::u16string folder;  // destination below \SystemRoot, e.g. u"System32"
    std::u16string name;    // the installed file's name
};

// The package of the driver of `service`. TOLVANMZ4 brings the filter-coefficient file that the
// build designs ("QziFltr.dll", installed in System32 as the INF's data files are); other services
// have no files.
std::vector<PackageFile> DriverPackage(const std::u16string& service);

// Copies each file into its folder of the machine's disk, creating the folder and replacing a
// file of that name, as an install does. One line per file for the machine's log. A file that
// cannot be copied is left out (the driver runs without it) and said so in its line; false then.
bool InstallPackage(const std::vector<PackageFile>& files, std::vector<std::string>* log);

}  // namespace sim
