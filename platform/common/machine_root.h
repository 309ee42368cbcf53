// The simulated machine's disk: a host folder (the machine's root) under which the Windows
// paths of the driver and the panel live. Drive letters are folders named after the letter
// ("C:\Windows" is <root>/C/Windows). Windows names are case-insensitive and the host's are not,
// so every existing component is looked up without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The root folder: the one set by SetMachineRoot, else $TOLVAN_ROOT, else a folder of the
// build tree. Never ends with '/'.
std::string MachineRoot();
// Tests point the machine at a temporary folder; an empty path returns to the default.
void SetMachineRoot(const std::string& hostFolder);

// Makes the root folder ready to hold the machine's disk: created (with its parents) when it is
// missing, and the owner's alone (0700) like the gateway's socket inside it, since it holds the
// registry with every stored setting. A root of the user's that other users could read or enter
// loses that access; one that belongs to someone else is left as it is. False when the folder
// cannot be made.
bool PrepareMachineRoot();

// Host path of `components` below hostBase: each component that exists in its folder under any
// case takes the spelling found on disk (an exact match wins over other spellings); components
// that do not exist keep their own spelling. Components are UTF-16 and must already be free of
// separators, "." and "..".
std::string ResolveNoCase(const std::string& hostBase,
                          const std::vector<std::u16string>& components);

}  // namespace plat
