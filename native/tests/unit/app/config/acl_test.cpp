/*
 * Checks the permission authority that build_permission_authority produces. It covers which
 * windows and origins may call each command key, the shape of the grant table, the manifests the
 * authority carries, and the label matcher used for window names. authority() builds one instance
 * and every test only reads it. Expectations for the program's own commands come from kCommands
 * and granted_to, so a new row is checked without editing these tests. The framework's keys are
 * counted against kFrameworkKeys.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "app/config/grants.hpp"
#include "app/config/manifests.hpp"
#include "app/host/dispatch.hpp"

namespace velmar {
namespace {

using shell::OriginKind;

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so every test sees the same authority.
const shell::PermissionAuthority& authority() {
  static const auto a = build_permission_authority();
  return a;
}

// The framework's commands granted to a window, each keyed "plugin:module|command".
constexpr size_t kFrameworkKeys = 93;

// The one label fills both label arguments of allows, so these checks cover a page whose webview
// label equals its window label. The origin defaults to local because TableShape shows that every
// grant is local-only.
bool allowed(std::string_view key, std::string_view window, OriginKind origin = OriginKind::local) {
  return authority().allows(key, window, window, origin);
}

// Labels match whole and by case, so "Main", "main2", "AGENT", the empty label and the frame
// windows get nothing. A remote origin is refused even in a window that holds the grant.
TEST(Grants, OwnCommandsPerWindow) {
  for (const auto& c : kCommands) {
    EXPECT_EQ(allowed(c.name, "main"), granted_to(c.windows, Granted::main)) << c.name;
    EXPECT_EQ(allowed(c.name, "agent"), granted_to(c.windows, Granted::agent)) << c.name;
    for (auto other : {"frame-t", "frame-b", "frame-l", "frame-r", "Main", "main2", "AGENT", ""}) {
      EXPECT_FALSE(allowed(c.name, other)) << c.name << " in " << other;
    }
    EXPECT_FALSE(allowed(c.name, "main", OriginKind::remote)) << c.name;
    EXPECT_FALSE(allowed(c.name, "agent", OriginKind::remote)) << c.name;
  }
}

// Held apart from the table: a row that grants a window another's command is caught here.
TEST(Grants, EachWindowIsRefusedTheOthersCommands) {
  const std::tuple<const char*, std::vector<std::string_view>> refused[] = {
      {"agent", {"key_get", "key_set", "key_clear", "open_url", "agent_stop", "save_download"}},
      {"main",
       {"capture", "perform", "inspect", "frame", "watch", "set_mode", "report", "remember_front",
        "restore_front"}},
  };
  for (const auto& [window, commands] : refused) {
    for (auto c : commands) EXPECT_FALSE(allowed(c, window)) << c << " in " << window;
  }
  // agent_start is granted to both windows, which shows that the refusals above are per command
  // and that the agent window is not refused as a whole.
  EXPECT_TRUE(allowed("agent_start", "agent"));
}

// Framework keys read "plugin:<module>|<command>". Here only listen, unlisten and toggle-maximize
// are shared by both pages, start_dragging is for main only, and any name absent from the table is
// refused.
TEST(Grants, FrameworkCommandsThePagesUse) {
  for (auto w : {"main", "agent"}) {
    EXPECT_TRUE(allowed("plugin:event|listen", w));
    EXPECT_TRUE(allowed("plugin:event|unlisten", w));
    EXPECT_TRUE(allowed("plugin:window|internal_toggle_maximize", w));
    EXPECT_FALSE(allowed("plugin:event|listen", w, OriginKind::remote));
    // The facilities' own members are injected but granted nowhere.
    EXPECT_FALSE(allowed("plugin:deep-link|get_current", w));
    EXPECT_FALSE(allowed("plugin:opener|open_url", w));
    EXPECT_FALSE(allowed("plugin:window|set_size", w));
  }
  EXPECT_TRUE(allowed("plugin:window|start_dragging", "main"));
  EXPECT_FALSE(allowed("plugin:window|start_dragging", "agent"));
  EXPECT_FALSE(allowed("plugin:event|listen", "frame-t"));
  EXPECT_FALSE(allowed("no_such_command", "main"));
}

// allowed holds one key per command, so with the Context test's total of 114 the program's own
// commands number 114 - 93 = 21.
TEST(Grants, TableShape) {
  const auto& g = authority().grants;
  EXPECT_EQ(g.allowed.size(), kFrameworkKeys + kCommands.size());
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.command_scopes.empty());
  EXPECT_TRUE(g.global_scopes.empty());
  EXPECT_TRUE(g.checks_own_commands);
  size_t framework = 0;
  // Each grant is local-only, names exactly one window pattern and has no webview pattern or
  // scope, so a key's grants differ only in their window.
  for (const auto& [key, grants] : g.allowed) {
    framework += key.starts_with("plugin:");
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.origin_kind, OriginKind::local);
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_TRUE(grant.webview_patterns.empty());
      EXPECT_FALSE(grant.scope);
    }
    // A key with two grants is shared by both pages, and the grants are stored with agent first
    // and main second.
    if (grants.size() == 2) {
      EXPECT_EQ(grants[0].window_patterns[0], "agent") << key;
      EXPECT_EQ(grants[1].window_patterns[0], "main") << key;
    }
  }
  EXPECT_EQ(framework, kFrameworkKeys);
  EXPECT_EQ(g.allowed.at("plugin:window|start_dragging").size(), 1u);
  EXPECT_EQ(g.allowed.at("agent_start").size(), 2u);
}

// resolve_grant answers the grants whose patterns match the call. For perms in main, only the
// grant naming "main" matches. capture, which main is refused in
// EachWindowIsRefusedTheOthersCommands, yields an empty answer.
TEST(Grants, ResolveAnswersTheMatchingGrants) {
  auto r = authority().resolve_grant("perms", "main", "main", OriginKind::local);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].window_patterns[0], "main");
  EXPECT_FALSE(authority().resolve_grant("capture", "main", "main", OriginKind::local));
}

// There are thirteen manifests: the twelve framework modules in per_module plus "__app-acl__" for
// the program's own commands. Only "__app-acl__" has no default set, and no manifest has
// permission sets.
TEST(Manifests, CountsAndIdentifiers) {
  const auto& m = authority().manifests;
  EXPECT_EQ(m.size(), 13u);
  size_t permissions = 0, commands = 0;
  for (const auto& [key, manifest] : m) {
    permissions += manifest.permissions.size();
    EXPECT_TRUE(manifest.permission_sets.empty()) << key;
    EXPECT_EQ(manifest.default_set.has_value(), key != "__app-acl__") << key;
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      commands += p.commands_allowed.size();
    }
  }
  // The framework's 12 manifests with 172 commands, and an allow and a deny permission
  // for each of the program's own.
  EXPECT_EQ(permissions, 345u + 2 * kCommands.size());
  // Each own command adds one allowed command through its allow permission, while its deny
  // permission lists none. That gives 172 + N commands rather than 2N.
  EXPECT_EQ(commands, 172u + kCommands.size());

  // Own permission ids are "allow-" or "deny-" followed by the command name with hyphens for
  // underscores; for example, remember_front becomes allow-remember-front.
  EXPECT_EQ(m.at("__app-acl__").permissions.size(), 2 * kCommands.size());
  const std::map<std::string, size_t> per_module{
      {"core", 0},          {"core:app", 32},     {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 158}, {"deep-link", 8},      {"opener", 7}};
  for (const auto& [key, n] : per_module) EXPECT_EQ(m.at(key).permissions.size(), n) << key;

  const auto& own = m.at("__app-acl__").permissions;
  EXPECT_EQ(own.at("allow-remember-front").commands_allowed,
            std::vector<std::string>{"remember_front"});
  EXPECT_EQ(own.at("deny-set-mode").commands_denied, std::vector<std::string>{"set_mode"});
  EXPECT_TRUE(own.contains("allow-capture"));
  // The ids are kept sorted, so every allow-* comes before every deny-*, and the first and last
  // ids are fixed by the command names.
  EXPECT_EQ(own.begin()->first, "allow-agent-start");
  EXPECT_EQ(own.rbegin()->first, "deny-watch");

  // This opener permission grants no command, only a URL scope of four patterns: mailto, tel, http
  // and https.
  const auto& urls = m.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  ASSERT_TRUE(urls.scope_allowed);
  EXPECT_EQ(Json(*urls.scope_allowed).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(m.at("core").default_set->permissions.size(), 9u);
  EXPECT_EQ(m.at("core").default_set->permissions.front(), "core:path:default");
}

// label_matches is a glob over the whole label. * and ** match any run, including an empty one. ?
// matches exactly one character, so "*?" fails on "". [..] takes a set or range, and a leading !
// negates it. An unclosed "[" is matched literally.
TEST(LabelPatterns, MatchWholeLabels) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"*", "anything", true},
      {"frame-*", "frame-t", true},
      {"**", "", true},
      {"frame-?", "frame-t", true},
      {"frame-?", "frame-tt", false},
      {"frame-[tb]", "frame-b", true},
      {"frame-[tb]", "frame-l", false},
      {"frame-[!tb]", "frame-l", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"*-*-t", "frame-x-t", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "acb", false},
      {"*?", "", false},
      {"[x", "[x", true},
      {"m*n", "main", true},
      {"***", "x", true},
  };
  for (const auto& [pattern, label, match] : cases) {
    EXPECT_EQ(shell::label_matches(pattern, label), match) << pattern << " ~ " << label;
  }
}

// The failing pattern needs a 'b' that the label lacks, and the matching one ends in '*'. Both
// must answer quickly however many stars come before the end.
TEST(LabelPatterns, ManyStarsDoNotMultiplyTheWork) {
  // Each star once tried every split of the rest of the label: 10 stars against 40
  // characters took seconds. These answer at once now.
  const std::string label(40, 'a');
  std::string failing, matching;
  for (int i = 0; i < 10; ++i) {
    failing += "*a";
    matching += "*a";
  }
  failing += "*b";
  matching += "*";
  EXPECT_FALSE(shell::label_matches(failing, label));
  EXPECT_TRUE(shell::label_matches(matching, label));
  // 200 stars followed by "?b" against 2000 'a's must still fail quickly, because the final 'b'
  // never appears.
  EXPECT_FALSE(shell::label_matches(std::string(200, '*') + "?b", std::string(2000, 'a')));
  EXPECT_TRUE(shell::label_matches("*a*?*[a]*", label));
}

}  // namespace
}  // namespace velmar
