#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

constexpr const char* R = "\uFFFD";

TEST(ToValidUtf8, OneReplacementPerMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The Unicode standard's examples of U+FFFD substitution, then cut and stray sequences.
  const Case cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       std::string("a") + R + R + R + "b" + R + "c" + R + R + "d"},
      // Overlong forms and bytes that never start a sequence: one each.
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", std::string(R) + R + R + R + R + R + R + R + "A"},
      // Surrogates: ED takes only 80..9F next.
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", std::string(R) + R + R + R + R + R + R + R + "A"},
      // Past U+10FFFF: F4 takes only 80..8F next.
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", std::string(R) + R + R + R + R + "A" + R + R + "B"},
      // Truncated sequences: each start of a well-formed one is one subpart.
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", std::string(R) + R + R + R + "A"},
      {"x\xE2\x82", std::string("x") + R},
      {"\xF0\x9F\x98", R},
      {"\xC3", R},
      {"", ""},
      {"سلام 😀 €", "سلام 😀 €"},
      {"\xEF\xBF\xBD", R},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(DecodeUtf8, TakesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    std::optional<char32_t> scalar;
    size_t next;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC1\xBF", std::nullopt, 0},
      {"\xE0\x9F\xBF", std::nullopt, 0},
      {"\xED\xA0\x80", std::nullopt, 0},
      {"\xF4\x90\x80\x80", std::nullopt, 0},
      {"\xC3", std::nullopt, 0},
      {"\x80", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(decode_utf8(c.in, i), c.scalar) << c.in;
    EXPECT_EQ(i, c.next) << c.in;
  }
}

TEST(CountUtf16Units, OneForEachScalarValueAndTwoPastTheBasicPlane) {
  const std::pair<std::u16string_view, std::string_view> cases[] = {
      {u"", ""},
      {std::u16string_view(u"a\0b", 3), std::string_view("a\0b", 3)},
      {u"سلام", "سلام"},
      {u"می‌کنم", "می‌کنم"},
      {u"\uFFFF\U00010000\U0010FFFF", "\uFFFF\U00010000\U0010FFFF"},
      {u"x😀y", "x😀y"},
      {u"😀😀😀😀سلامسلام abc😀\u200c\U0010FFFFé", "😀😀😀😀سلامسلام abc😀\u200c\U0010FFFFé"},
  };
  for (const auto& [utf16, utf8] : cases) {
    // Each sequence at each place of an eight-byte word.
    for (size_t shift = 0; shift < 8; ++shift) {
      EXPECT_EQ(count_utf16_units(std::string(shift, 'a') + std::string(utf8)),
                shift + utf16.size())
          << utf8 << " " << shift;
    }
  }
}

}  // namespace
}  // namespace velmar
