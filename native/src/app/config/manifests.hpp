#pragma once
// The permission manifests: for each command module, an "allow-" and a "deny-"
// permission per command, and the module's default set.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"

namespace velmar {

// The program's own 21 commands, in byte order.
extern const std::vector<std::string_view> kOwnCommands;

std::map<std::string, shell::PermissionManifest> build_manifests();

}  // namespace velmar
