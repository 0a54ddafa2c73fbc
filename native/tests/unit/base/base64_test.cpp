/*
 * Checks encode_base64 and decode_base64. Lengths zero to five and a thousand bytes round-trip,
 * with padded output. Non-canonical text is refused with a message naming the offending byte's
 * value and its offset.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<uint8_t> all;
  // Step 7 is odd, so the first 256 entries hold every byte value once.
  for (int i = 0; i < 1000; ++i) all.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, all.size()}) {
    const std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<long>(n));
    const std::string text = encode_base64(data);
    // Output is whole groups of four: five bytes give (5 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), data) << text;
  }
  EXPECT_EQ(encode_base64(std::vector<uint8_t>{0, 1, 2, 255}), "AAEC/w==");
  EXPECT_EQ(decode_base64("+/+/"), (std::vector<uint8_t>{0xFB, 0xFF, 0xBF}));
}

TEST(Base64, OnlyCanonicalTextIsDecoded) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"AAA", "Invalid input length"},
      {"AAAAA", "Invalid input length"},
      {"AA=A", "Invalid symbol 65, offset 3."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AAAAAA-A", "Invalid symbol 45, offset 6."},
      {"AAAA AAA", "Invalid symbol 32, offset 4."},
      {"AAA\xC3", "Invalid symbol 195, offset 3."},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {std::string(8 << 10, 'A') + "A*AA", "Invalid symbol 42, offset 8193."},
  };
  // Offsets count from the start of the text, so the long case reports 8193, just past its 8192
  // leading characters.
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velmar
