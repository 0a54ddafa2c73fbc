#pragma once
// Text between the program (UTF-8) and Win32 (UTF-16).

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::win {

// UTF-16 units as UTF-8; every unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view units);
// UTF-16 units as UTF-8 up to the first unpaired surrogate, where it stops (as WebKit
// converts a page's text): a text that must arrive as it was sent is checked by its length.
std::string to_utf8_until_unpaired(std::wstring_view units);
// Valid UTF-8 as UTF-16 (an ill-formed sequence becomes U+FFFD).
std::wstring to_wide(std::string_view utf8);

// The system's message for an error code, without its line break, with the code:
// "Access is denied. (os error 5)".
std::string system_error_text(unsigned long code);

}  // namespace velmar::win
