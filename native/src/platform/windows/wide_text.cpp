/*
 * Converts text between the UTF-16 units Win32 uses and UTF-8 strings, and formats system error
 * messages. convert_to_utf8 walks the units, joins surrogate pairs into code points and encodes
 * each through append_utf8. to_utf8 and to_utf8_until_unpaired differ only in what an unpaired
 * surrogate does. to_wide goes the other way and splits code points above U+FFFF into pairs.
 * system_error_text runs FormatMessageW's text through to_utf8.
 */
#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/windows/win_handles.hpp"

namespace velmar::win {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes carry 11 bits: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high(wchar_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(wchar_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// An unpaired surrogate becomes U+FFFD, or ends the text when `stop`.
std::string convert_to_utf8(std::wstring_view units, bool stop) {
  std::string out;
  // Each unit yields at least one byte, so this reserve is a lower bound.
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const wchar_t u = units[i];
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t c =
          0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      append_utf8(out, c);
      ++i;
    } else if (is_high(u) || is_low(u)) {
      if (stop) break;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

}  // namespace

std::string to_utf8(std::wstring_view units) {
  return convert_to_utf8(units, false);
}

std::string to_utf8_until_unpaired(std::wstring_view units) {
  return convert_to_utf8(units, true);
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = 0xFFFD;
    if (auto decoded = decode_utf8(utf8, i)) {
      c = *decoded;
    } else {
      // Only a failed decode skips a byte here, so an ill-formed sequence yields one U+FFFD for
      // each byte skipped.
      ++i;
    }
    if (c >= 0x10000) {
      // This reverses the join: 0x1F600 - 0x10000 = 0xF600 splits into 0xD800 + 0x3D and 0xDC00 +
      // 0x200.
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string system_error_text(unsigned long code) {
  wchar_t* raw = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // Takes ownership before anything can return, so the system-allocated buffer is always released
  // with LocalFree.
  LocalMemory<wchar_t> owned(raw);
  // On failure FormatMessageW returns 0 and raw stays null, so the view is empty and only the code
  // is reported.
  std::wstring_view message(raw ? raw : L"", n);
  // The trailing dot goes too, so that the format adds exactly one: "Access is denied.\r\n"
  // becomes "Access is denied. (os error 5)".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return fmt::format("os error {}", code);
  return fmt::format("{}. (os error {})", to_utf8(message), code);
}

}  // namespace velmar::win
