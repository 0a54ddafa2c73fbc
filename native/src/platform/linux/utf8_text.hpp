#pragma once
// Text as the desktop hands it over, made safe for the program: valid UTF-8, and cut by
// UTF-16 units where the Windows program's buffers were counted in them.

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace velmar::text {

// Valid UTF-8: every invalid sequence becomes U+FFFD.
inline std::string valid_utf8(std::string_view text) {
  return to_valid_utf8(text);
}

// The UTF-16 length of valid UTF-8 text.
inline size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    units += g_utf8_get_char(p) >= 0x10000 ? 2 : 1;
  }
  return units;
}

// At most `limit` UTF-16 units of valid UTF-8 text; a character that needs a surrogate
// pair is never split.
inline std::string cut_utf16(std::string_view text, size_t limit) {
  size_t units = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const size_t n = g_utf8_get_char(p) >= 0x10000 ? 2 : 1;
    if (units + n > limit) break;
    units += n;
    p = g_utf8_next_char(p);
  }
  return std::string(text.data(), p);
}

// The file name of an executable's path, or nothing when the path (made valid UTF-8)
// would not fit `units` UTF-16 units with a terminating zero.
inline std::string executable_file_name(std::string_view path, size_t units) {
  const std::string valid = valid_utf8(path);
  if (utf16_length(valid) + 1 > units) return {};
  const auto slash = valid.rfind('/');
  return slash == std::string::npos ? valid : valid.substr(slash + 1);
}

}  // namespace velmar::text
