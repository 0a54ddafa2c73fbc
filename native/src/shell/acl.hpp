#pragma once
// Command permissions: the manifests a grant is resolved from, and the resolved grants
// the framework checks on every call before any command runs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"

namespace velmar::shell {

// The framework's texts for refused calls.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<Json>> scope_allowed;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // "allow-x", or "module:default"
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifiers
  std::map<std::string, PermissionSet> permission_sets;
};

enum class OriginKind { local, remote };

struct CommandGrant {
  OriginKind origin_kind = OriginKind::local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<uint64_t> scope;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, Json> command_scopes;
  std::vector<Json> global_scopes;
  bool checks_own_commands = true;
};

struct PermissionAuthority {
  std::map<std::string, PermissionManifest> manifests;
  GrantTable grants;

  // The grants matching a call, or nothing.
  std::optional<std::vector<CommandGrant>> resolve_grant(std::string_view key,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         OriginKind origin) const;
  // Whether a call may run: a call without a matching grant is refused when the key is
  // a framework key or own commands are checked.
  bool allows(std::string_view key, std::string_view window_label, std::string_view webview_label,
              OriginKind origin) const;
};

// Whole-label wildcard match: `*` and `**` (any run), `?` (one character), `[a-z]`, `[!x]`.
bool label_matches(std::string_view pattern, std::string_view label);

// "allow-" / "deny-" + the command name with "_" written as "-".
std::string permission_id(std::string_view prefix, std::string_view command);

}  // namespace velmar::shell
