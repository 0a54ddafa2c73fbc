#pragma once
// Which window may call which command: the permissions granted to each window, resolved
// through the manifests into the table the framework checks.

#include <map>
#include <string>

#include "shell/acl.hpp"

namespace velmar {

shell::GrantTable build_grants(const std::map<std::string, shell::PermissionManifest>& manifests);

shell::PermissionAuthority build_permission_authority();

}  // namespace velmar
