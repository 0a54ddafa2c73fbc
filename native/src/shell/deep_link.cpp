/*
 * Recognises a launch argument as a link of a registered scheme, and writes the desktop entry that
 * makes the desktop hand such links to the executable. url_scheme trims the text, reads the scheme
 * and, when an authority follows, checks its host and port. link_from_arguments accepts only the
 * executable plus one argument whose lower-cased scheme is in the list. desktop_exec_argument and
 * desktop_entry_text build the Exec value and the MimeType list. App's link members keep the
 * schemes and the current link behind link_mu_, so any thread may read or set them.
 */
#include "shell/deep_link.hpp"

#include <algorithm>
#include <cctype>

#include "shell/shell.hpp"

namespace velmar::shell {

namespace {

// ASCII only, so the result does not depend on the locale as std::isalpha's does.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A host of a URL whose scheme has no special host rules.
bool valid_opaque_host(std::string_view host) {
  // A bracketed host needs at least one character between the brackets, and each must be a hex
  // digit, colon or dot: "[::1]" passes, "[]" fails. The address form itself is not checked
  // further.
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  // The explicit length keeps the NUL in the set, which a view built from the pointer alone would
  // stop before. An empty host passes this test, since none_of holds on an empty range.
  constexpr std::string_view forbidden = std::string_view(" #/:<>?@[\\]^|\0", 15);
  return std::none_of(host.begin(), host.end(), [&](char c) {
    return forbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

}  // namespace

// The scheme is an ASCII letter followed by letters, digits, '+', '-' or '.', and it must end at a
// ':'. "Mailto:x" gives "mailto", while "foo" and "a b:" give nothing.
std::optional<std::string> url_scheme(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of a URL.
  auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim(text.back())) text.remove_suffix(1);
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  std::string scheme(text.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(i + 1);
  // The authority is checked only when "//" follows the colon, so "myapp:open" is accepted with
  // any rest.
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Userinfo is everything up to the last '@', so an '@' inside it cannot hide the real host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon counts as the port separator only after the last ']'. "[::1]" keeps its colons in
    // the host, and "[::1]:8080" splits off port 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!valid_opaque_host(host) || !valid_port(port)) return std::nullopt;
    if (host.empty() && !port.empty()) return std::nullopt;
  }
  return scheme;
}

// Schemes are compared exactly with the lower-cased scheme, so only lower-case entries in
// `schemes` can match. The argument is returned as given, untrimmed.
std::optional<std::string> link_from_arguments(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  auto scheme = url_scheme(args[1]);
  if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end()) {
    return std::nullopt;
  }
  return args[1];
}

// Escaping for Exec comes first, then escaping for the string value, so a backslash added in the
// first pass is doubled in the second. For example, a"b% becomes "a\"b%" and then "a\\"b%%".
std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // A line end would end the value: the string value's own escapes keep it inside.
  std::string out;
  for (char c : quoted) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (c == '\\') out += '\\';
      if (c == '%') out += '%';
      out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(std::string_view name, std::string_view executable,
                               const std::vector<std::string>& schemes) {
  std::string mime;
  // Each scheme gets a ';' after it: {"myapp"} gives "x-scheme-handler/myapp;".
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // The link is the field code %u on its own: a quoted field code is handed over with
  // the launcher's own quotes inside it.
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
         "\nExec=" + desktop_exec_argument(executable) +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
}

// The framework's deep-link facility, shared by every backend.

void App::handle_link_arguments(const std::vector<std::string>& args) {
  auto link = link_from_arguments(args, link_schemes());
  if (!link) return;
  // The link is stored before the event is emitted, so a listener that asks for current_link sees
  // this one. The emit result is dropped.
  set_current_link(*link);
  (void)emit(kDeepLinkEvent, Json::array({*link}));
}

Result<void> App::register_url_scheme() {
  // This shared version always refuses.
  return std::unexpected(std::string("links cannot be registered on this desktop"));
}

void App::set_link_schemes(std::vector<std::string> schemes) {
  std::lock_guard lock(link_mu_);
  link_schemes_ = std::move(schemes);
}

// A copy is returned so the caller can use the list without holding the lock.
std::vector<std::string> App::link_schemes() const {
  std::lock_guard lock(link_mu_);
  return link_schemes_;
}

std::optional<std::string> App::current_link() const {
  std::lock_guard lock(link_mu_);
  return current_link_;
}

void App::set_current_link(std::string link) {
  std::lock_guard lock(link_mu_);
  current_link_ = std::move(link);
}

}  // namespace velmar::shell
