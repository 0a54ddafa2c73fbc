#pragma once
// base/: text and encoding helpers every layer may use (UTF-8 here, Base64); nothing in
// it knows a desktop, the window framework or the program.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

// One step through bytes that may not be UTF-8, from `s[i]` (i < s.size()): a
// well-formed sequence with its scalar value, or else the maximal ill-formed subpart
// there (the longest start of some well-formed sequence, at least one byte), without one.
struct Utf8Step {
  size_t length = 1;
  std::optional<char32_t> scalar;
};
Utf8Step utf8_step(std::string_view s, size_t i);

// Decodes the well-formed sequence at `i` and moves `i` past it; nothing (and `i`
// unchanged) for an ill-formed one: overlong, surrogate, past U+10FFFF, or cut.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& i);

// Valid UTF-8 of the bytes, each maximal ill-formed subpart replaced by one U+FFFD, as
// the Unicode standard recommends and the web view does.
std::string to_valid_utf8(std::string_view bytes);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The number of scalar values of valid UTF-8 text.
size_t count_scalar_values(std::string_view utf8);
// The number of UTF-16 code units of valid UTF-8 text: two for a scalar value past U+FFFF.
size_t count_utf16_units(std::string_view utf8);

}  // namespace velmar
