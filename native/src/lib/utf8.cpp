/*
 * Decodes UTF-8 one scalar value at a time, refusing overlong forms, surrogates and values past
 * U+10FFFF; to_valid_utf8 builds on decode_utf8.
 */
#include "lib/utf8.hpp"

namespace velmar {

size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::optional<char32_t> decode_utf8(std::string_view s, size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return s[i++];
  // The lead's top bits choose the length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or F8 and above gives 0.
  const size_t len = (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value each length may carry: C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (decode_utf8(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      // Moves one byte per refusal, so a cut E2 82 at the end yields two U+FFFD.
      ++i;
    }
  }
  return out;
}

size_t count_scalar_values(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace velmar
