#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmar {

Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, lead};
  // The ranges of well-formed sequences: the second byte's range depends on the lead,
  // which rules out overlong forms, surrogates and values past U+10FFFF.
  size_t len = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, std::nullopt};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, std::nullopt};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {k, std::nullopt};
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {len, c};
}

std::optional<char32_t> decode_utf8(std::string_view s, size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto step = utf8_step(s, i);
  if (step.scalar) i += step.length;
  return step.scalar;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto step = utf8_step(s, i);
    if (step.scalar) {
      out.append(s.substr(i, step.length));
    } else {
      out += kReplacementCharacter;
    }
    i += step.length;
  }
  return out;
}

size_t count_scalar_values(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

size_t count_utf16_units(std::string_view utf8) {
  // Every byte that does not continue a sequence counts one, a four-byte sequence's lead
  // one more; eight bytes at a time, as a page's long texts pass here whole.
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  size_t n = 0;
  size_t i = 0;
  for (; i + 8 <= utf8.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, utf8.data() + i, 8);
    // Within each byte, a shift left by k brings bit 7 - k to the top bit.
    const uint64_t continuing = w & ~(w << 1) & kTops;
    const uint64_t four_byte_leads = w & (w << 1) & (w << 2) & (w << 3) & kTops;
    // Each byte's top bit moved to its lowest, then all eight summed into the highest byte.
    const auto count = [](uint64_t tops) {
      return static_cast<size_t>(((tops >> 7) * 0x0101010101010101ULL) >> 56);
    };
    n += 8 - count(continuing) + count(four_byte_leads);
  }
  for (; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    n += static_cast<size_t>((b & 0xC0) != 0x80) + (b >= 0xF0);
  }
  return n;
}

}  // namespace velmar
