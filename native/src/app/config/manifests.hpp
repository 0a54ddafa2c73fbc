#pragma once
// The permission manifests: for each command module, an "allow-" and a "deny-"
// permission per command, and the module's default set.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"

namespace velmar {

// The key of the manifest of the program's own commands (the command table's rows).
inline constexpr std::string_view kOwnModule = "__app-acl__";

std::map<std::string, shell::PermissionManifest> build_manifests();

}  // namespace velmar
