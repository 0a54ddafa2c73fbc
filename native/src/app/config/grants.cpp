/*
 * Turns each window's permission references into the grant table the framework checks.
 * permissions_of lists a window's framework references plus the allow permission of each own
 * command granted to it; expand resolves each reference through the manifests into command keys,
 * following default sets recursively; build_grants adds one grant per key naming that window. Any
 * reference that does not resolve throws logic_error, so a mistake here fails when the authority
 * is built.
 */
#include "app/config/grants.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/config/manifests.hpp"
#include "app/host/command_table.hpp"

namespace velmar {

namespace {

struct WindowPermissions {
  std::string_view label;
  Granted window;                           // which rows of the command table it holds
  std::vector<std::string_view> framework;  // "module:identifier" or "module:default"
};

// Listed "agent" first: a command granted to both windows gets the agent's grant first.
const std::vector<WindowPermissions>& window_permissions() {
  static const std::vector<WindowPermissions> table{
      {"agent", Granted::agent, {"core:default"}},
      {"main", Granted::main, {"core:default", "core:window:allow-start-dragging"}},
  };
  return table;
}

// The window's permissions: the framework's, then the "allow-" one of each own command
// granted to it.
std::vector<std::string> permissions_of(const WindowPermissions& w) {
  std::vector<std::string> refs(w.framework.begin(), w.framework.end());
  for (const auto& c : kCommands) {
    if (granted_to(c.windows, w.window)) {
      refs.push_back(std::string(kOwnModule) + ":" + shell::permission_id("allow", c.name));
    }
  }
  return refs;
}

using Manifests = std::map<std::string, shell::PermissionManifest>;

// The command key of a module's command: own commands bare, others "plugin:mod|cmd".
std::string command_key(const std::string& module, const std::string& command) {
  // Example: "core:window" with "start_dragging" gives "plugin:window|start_dragging"; "opener"
  // with "open_url" gives "plugin:opener|open_url".
  if (module == kOwnModule) return command;
  std::string_view m = module;
  if (m.starts_with("core:")) m.remove_prefix(5);
  return "plugin:" + std::string(m) + "|" + command;
}

void expand(const Manifests& manifests, std::string_view ref, std::vector<std::string>& keys) {
  // Splitting at the last colon lets module keys hold colons: "core:window:allow-start-dragging"
  // is module "core:window", permission "allow-start-dragging".
  const auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) throw std::logic_error("bad permission reference");
  const std::string module(ref.substr(0, colon));
  const std::string id(ref.substr(colon + 1));
  const auto m = manifests.find(module);
  if (m == manifests.end()) throw std::logic_error("unknown permission module " + module);
  // A module with no default set yields no keys for "default" instead of throwing.
  if (id == "default") {
    if (!m->second.default_set) return;
    for (const auto& member : m->second.default_set->permissions) {
      // Members ending in ":default" are full references to another module's default set, as in
      // the "core" module; others are permission names of this module.
      if (member.ends_with(":default")) {
        expand(manifests, member, keys);
      } else {
        expand(manifests, module + ":" + member, keys);
      }
    }
    return;
  }
  const auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) throw std::logic_error("unknown permission " + id);
  // Only allowed commands become keys; a permission that only denies, or only carries a scope,
  // adds nothing.
  for (const auto& c : p->second.commands_allowed) keys.push_back(command_key(module, c));
}

}  // namespace

shell::GrantTable build_grants(const Manifests& manifests) {
  shell::GrantTable table;
  for (const auto& w : window_permissions()) {
    for (const auto& ref : permissions_of(w)) {
      std::vector<std::string> keys;
      expand(manifests, ref, keys);
      for (auto& key : keys) {
        // Grants are appended, so a command held by both windows gets the agent's grant and then
        // the main window's.
        auto& list = table.allowed[key];
        shell::CommandGrant g;
        g.window_patterns = {std::string(w.label)};
        list.push_back(std::move(g));
      }
    }
  }
  table.checks_own_commands = true;
  return table;
}

shell::PermissionAuthority build_permission_authority() {
  shell::PermissionAuthority a;
  a.manifests = build_manifests();
  a.grants = build_grants(a.manifests);
  return a;
}

}  // namespace velmar
