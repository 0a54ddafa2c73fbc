#pragma once
// The deep-link facility's toolkit-free parts: which arguments are a link, and the
// desktop entry that registers the schemes for the current user.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The link when the arguments are exactly the executable and one text that parses as a
// URL of one of `schemes`; nothing otherwise.
std::optional<std::string> link_from_arguments(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// Whether `text` parses as a URL, and its scheme in lower case.
std::optional<std::string> url_scheme(std::string_view text);

// One argument of a desktop entry's Exec key: quoted and escaped as the Desktop Entry
// format wants it (inside the quotes `"`, `` ` ``, `$`, `\` get a backslash; then, as
// for every string value, `\` is doubled and a line feed or carriage return is written
// `\n` or `\r`; `%` is doubled as it is no field code).
std::string desktop_exec_argument(std::string_view arg);

// The desktop entry that opens links of `schemes` with `executable`.
std::string desktop_entry_text(std::string_view name, std::string_view executable,
                               const std::vector<std::string>& schemes);

// The desktop entry's file name.
inline constexpr std::string_view kDesktopEntryName = "velmar-desktop.desktop";

}  // namespace velmar::shell
