#include "base/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {
namespace {

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 1000; ++i) all.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, all.size()}) {
    const std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<long>(n));
    const std::string text = encode_base64(data);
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
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// Every piece's size gives the whole text's bytes, or its first fault with the same text:
// in a piece's first, middle or last group, in the last group, 32 characters at a time or
// one group at a time.
TEST(Base64, PiecesOfAnySizeDecodeAsTheWholeText) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  const std::string text = encode_base64(data);
  const size_t last_group = text.size() - 4;
  const struct {
    size_t at;
    char put;
    std::string error;
  } faults[] = {
      {0, '*', "Invalid symbol 42, offset 0."},
      {31, '-', "Invalid symbol 45, offset 31."},
      {32, '\0', "Invalid symbol 0, offset 32."},
      {4099, '=', "Invalid symbol 61, offset 4099."},
      {70001, '\xC3', "Invalid symbol 195, offset 70001."},
      {last_group - 1, ' ', fmt::format("Invalid symbol 32, offset {}.", last_group - 1)},
      {last_group + 1, '.', fmt::format("Invalid symbol 46, offset {}.", last_group + 1)},
  };
  for (const size_t piece : {size_t{3}, size_t{6}, size_t{33}, size_t{36}, size_t{3000},
                             size_t{24576}, data.size() + 2}) {
    std::vector<uint8_t> room(piece);
    const auto read_all =
        [&](std::string_view t) -> std::expected<std::vector<uint8_t>, std::string> {
      auto reader = Base64Reader::open(t);
      if (!reader) return std::unexpected(reader.error());
      std::vector<uint8_t> out;
      for (;;) {
        auto got = reader->next(room);
        if (!got) return std::unexpected(got.error());
        if (got->empty()) return out;
        EXPECT_LE(got->size(), piece);
        out.insert(out.end(), got->begin(), got->end());
      }
    };
    EXPECT_EQ(read_all(text), data) << piece;
    for (const auto& f : faults) {
      std::string bad = text;
      bad[f.at] = f.put;
      EXPECT_EQ(read_all(bad), std::unexpected(f.error)) << piece << " " << f.at;
      EXPECT_EQ(decode_base64(bad), std::unexpected(f.error)) << f.at;
    }
  }
  EXPECT_EQ(Base64Reader::open("AAAAA").error(), "Invalid input length");
}

}  // namespace
}  // namespace velmar
