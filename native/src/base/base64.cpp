#include "base/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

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

// A group's 24 bits from four characters: each character's value in its place, read from
// a table per place, so a group is four loads and three ORs. A character outside the
// alphabet sets kFault.
constexpr uint32_t kFault = uint32_t{1} << 24;
constexpr auto kPlaced = [] {
  std::array<std::array<uint32_t, 256>, 4> placed{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      placed[k][c] = kValues[c] == kNone ? kFault : uint32_t{kValues[c]} << (18 - 6 * k);
    }
  }
  return placed;
}();

uint32_t group_of(const unsigned char* g) {
  return kPlaced[0][g[0]] | kPlaced[1][g[1]] | kPlaced[2][g[2]] | kPlaced[3][g[3]];
}

void put_group(uint8_t* o, uint32_t n) {
  o[0] = static_cast<uint8_t>(n >> 16);
  o[1] = static_cast<uint8_t>(n >> 8);
  o[2] = static_cast<uint8_t>(n);
}

// The first character outside the alphabet from `at`, where one is known to be.
std::string first_fault(std::string_view text, size_t at) {
  while (kValues[static_cast<unsigned char>(text[at])] != kNone) ++at;
  return invalid_symbol(text, at);
}

#if defined(__x86_64__)
// The same 16-byte table in both 128-bit lanes, as the byte shuffles read them.
__attribute__((target("avx2"))) __m256i both(__m128i table) {
  return _mm256_broadcastsi128_si256(table);
}

// Groups 32 characters at a time with AVX2 (Muła's nibble tables) from `i`, no block
// passing `stop`: each block's store is 32 bytes of which it fills 24, so the caller keeps
// `stop` three groups short of its room. Stops before a block with a character outside
// the alphabet, which the caller then names; answers where it stopped.
__attribute__((target("avx2"))) size_t decode_wide(const unsigned char* t, size_t i, size_t stop,
                                                   uint8_t*& o) {
  // A character is in the alphabet when its low and high nibbles' classes do not meet.
  const __m256i lo_class = both(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i hi_class = both(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  // What each range adds to its characters to give their values, by high nibble ("/" is
  // told apart from "+").
  const __m256i shift =
      both(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // The four 6-bit values of each group into 24 bits, then the three bytes of each group
  // to the front of each 128-bit lane and the two lanes' 12 bytes together.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = both(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  for (; i + 32 <= stop; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_class, lo), _mm256_shuffle_epi8(hi_class, hi))) {
      break;
    }
    const __m256i roll =
        _mm256_shuffle_epi8(shift, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
  }
  return i;
}
#endif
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

std::expected<Base64Reader, std::string> Base64Reader::open(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(std::string("Invalid input length"));
  }
  return Base64Reader(text);
}

std::expected<std::span<const uint8_t>, std::string> Base64Reader::next(std::span<uint8_t> room) {
  if (at_ == text_.size()) return room.first(0);
  const auto* t = reinterpret_cast<const unsigned char*>(text_.data());
  // Every group but the last is four characters of the alphabet.
  const size_t last = text_.size() - 4;
  const size_t end = at_ + 4 * std::min(room.size() / 3, (text_.size() - at_) / 4);
  const size_t body = std::min(end, last);
  uint8_t* o = room.data();
  size_t i = at_;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && body - i >= 44) i = decode_wide(t, i, body - 12, o);
#endif
  for (; i + 8 <= body; i += 8, o += 6) {
    const uint32_t x = group_of(t + i), y = group_of(t + i + 4);
    if ((x | y) & kFault) return std::unexpected(first_fault(text_, i));
    put_group(o, x);
    put_group(o + 3, y);
  }
  for (; i < body; i += 4, o += 3) {
    const uint32_t x = group_of(t + i);
    if (x & kFault) return std::unexpected(first_fault(text_, i));
    put_group(o, x);
  }
  if (end > last) {
    // The last group may end in one or two "=".
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[last + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value_of(c)) < 0) {
        return std::unexpected(invalid_symbol(text_, last + k));
      }
    }
    // Bits beyond the data in the last character make the text non-canonical.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) {
      const size_t at = last + 3 - pad;
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<int>(static_cast<unsigned char>(text_[at])),
                                         at));
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    put_group(o, n);
    o += 3 - pad;
  }
  at_ = end;
  return room.first(static_cast<size_t>(o - room.data()));
}

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  auto reader = Base64Reader::open(text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::vector<uint8_t> out(text.size() / 4 * 3);
  auto decoded = reader->next(out);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out.resize(decoded->size());
  return out;
}

}  // namespace velmar
