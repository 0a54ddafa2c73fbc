#include "shell/acl.hpp"

#include <algorithm>

namespace velmar::shell {

namespace {

// Matches one bracket expression at p[i] against c; answers the index after it, or npos
// when the expression is not closed.
size_t match_bracket(std::string_view p, size_t i, char c, bool& matched) {
  size_t j = i + 1;
  bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negate) ++j;
  bool any = false;
  bool first = true;
  for (; j < p.size() && (first || p[j] != ']'); ++j, first = false) {
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      if (c >= p[j] && c <= p[j + 2]) any = true;
      j += 2;
    } else if (p[j] == c) {
      any = true;
    }
  }
  if (j >= p.size()) return std::string_view::npos;
  matched = any != negate;
  return j + 1;
}

bool glob(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    size_t k = 0;
    while (k < p.size() && p[k] == '*') ++k;
    for (size_t n = 0; n <= s.size(); ++n) {
      if (glob(p.substr(k), s.substr(n))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '?') return glob(p.substr(1), s.substr(1));
  if (p[0] == '[') {
    bool matched = false;
    size_t next = match_bracket(p, 0, s[0], matched);
    if (next != std::string_view::npos) return matched && glob(p.substr(next), s.substr(1));
  }
  return p[0] == s[0] && glob(p.substr(1), s.substr(1));
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  return glob(pattern, label);
}

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::optional<std::vector<CommandGrant>> PermissionAuthority::resolve_grant(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    OriginKind origin) const {
  const std::string k(key);
  if (auto d = grants.denied.find(k); d != grants.denied.end()) {
    if (std::ranges::any_of(d->second, [&](const auto& g) { return g.origin_kind == origin; })) {
      return std::nullopt;
    }
  }
  auto it = grants.allowed.find(k);
  if (it == grants.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& g : it->second) {
    if (g.origin_kind != origin) continue;
    const bool webview = std::ranges::any_of(
        g.webview_patterns, [&](const auto& p) { return label_matches(p, webview_label); });
    const bool window = std::ranges::any_of(
        g.window_patterns, [&](const auto& p) { return label_matches(p, window_label); });
    if (webview || window) kept.push_back(g);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool PermissionAuthority::allows(std::string_view key, std::string_view window_label,
                                 std::string_view webview_label, OriginKind origin) const {
  if (resolve_grant(key, window_label, webview_label, origin)) return true;
  const bool framework_key = key.starts_with("plugin:");
  return !(framework_key || grants.checks_own_commands);
}

}  // namespace velmar::shell
