#include "shell/acl.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace velmar::shell {

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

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

// Whether the single-character element at p[i] (`?`, a closed bracket expression or a
// literal) matches c; `next` is the index after it.
bool element_matches(std::string_view p, size_t i, char c, size_t& next) {
  if (p[i] == '?') {
    next = i + 1;
    return true;
  }
  if (p[i] == '[') {
    bool matched = false;
    next = match_bracket(p, i, c, matched);
    if (next != std::string_view::npos) return matched;
  }
  next = i + 1;
  return p[i] == c;
}

// A run of stars matches any text. On a mismatch only the latest run takes one more
// character: giving more to an earlier run instead would only leave the latest one less
// to choose from. So a match takes at most pattern × label steps, whatever the stars.
bool glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_s = si;
      continue;
    }
    size_t next = 0;
    if (pi < p.size() && element_matches(p, pi, s[si], next)) {
      pi = next;
      ++si;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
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
