#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace velmar {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNone = 0xFF;

// Each character's value, kNone outside the alphabet: a page's save is tens of MB of it.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kNone);
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}();

int value_of(char c) {
  const uint8_t v = kValues[static_cast<unsigned char>(c)];
  return v == kNone ? -1 : v;
}

std::string invalid_symbol(std::string_view text, size_t at) {
  return fmt::format("Invalid symbol {}, offset {}.",
                     static_cast<int>(static_cast<unsigned char>(text[at])), at);
}
}  // namespace

std::string encode_base64(std::span<const uint8_t> data) {
  // Written in place into a text of its final size: a capture's JPEG is some 100 kB.
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    const uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(std::string("Invalid input length"));
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  uint8_t* o = out.data();
  // Every group but the last is four characters of the alphabet.
  const size_t body = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < body; i += 4, o += 3) {
    const auto* g = reinterpret_cast<const unsigned char*>(text.data() + i);
    const uint32_t a = kValues[g[0]], b = kValues[g[1]], c = kValues[g[2]], d = kValues[g[3]];
    if ((a | b | c | d) & 0x80) {
      size_t k = 0;
      while (kValues[g[k]] != kNone) ++k;
      return std::unexpected(invalid_symbol(text, i + k));
    }
    const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(n >> 16);
    o[1] = static_cast<uint8_t>(n >> 8);
    o[2] = static_cast<uint8_t>(n);
  }
  if (text.empty()) return out;
  // The last group may end in one or two "=".
  const size_t i = body;
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text[i + k];
    if (c == '=' && k >= 2) {
      v[k] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || (v[k] = value_of(c)) < 0) return std::unexpected(invalid_symbol(text, i + k));
  }
  // Bits beyond the data in the last character make the text non-canonical.
  if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) {
    const size_t at = i + 3 - pad;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<int>(static_cast<unsigned char>(text[at])), at));
  }
  const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  o[0] = static_cast<uint8_t>(n >> 16);
  if (pad < 2) o[1] = static_cast<uint8_t>(n >> 8);
  if (pad < 1) o[2] = static_cast<uint8_t>(n);
  out.resize(out.size() - static_cast<size_t>(pad));
  return out;
}

}  // namespace velmar
