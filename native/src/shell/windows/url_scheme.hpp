#pragma once
// The deep-link schemes registered for the current user under HKCU\Software\Classes, so
// that Windows opens a link by starting the executable with the link as its only
// argument. Rewritten at every start, so the registration follows the executable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar::shell::windows {

// The open command: the executable's path in double quotes, a blank, "%1" in double quotes.
std::wstring scheme_command(const std::filesystem::path& executable);

// Writes the scheme's class: its description, "URL Protocol", the icon and the open
// command. A scheme that is not a plain URL scheme (letters, digits, "+", "-", ".") is
// refused.
std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                 std::string_view description,
                                                 const std::filesystem::path& executable);

// The registered open command of the scheme, as text; an error when there is none.
std::expected<std::string, std::string> registered_command(std::string_view scheme);

// Removes the scheme's class (for tests and uninstalling); no error when there was none.
std::expected<void, std::string> unregister_scheme(std::string_view scheme);

}  // namespace velmar::shell::windows
