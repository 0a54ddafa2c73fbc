/*
 * Checks two functions. cut_parts_nothing says whether a text may be split between two code points
 * without breaking a grapheme. piece_end ends a piece after `chars` characters or, if that cut is
 * not clean, at the next clean place within `most` characters. The pieces helper chains piece_end
 * calls across a whole text, so each case can compare the resulting split.
 */
#include "base/graphemes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

// Each case gives the code points on either side of a possible cut and whether cutting there keeps
// every grapheme whole.
TEST(CutPartsNothing, OnlyBeforeACharacterThatStartsAGraphemeOfItsOwn) {
  struct Case {
    char32_t before, after;
    bool clean;
    const char* what;
  };
  const Case cases[] = {
      {U'a', U'b', true, "letters"},
      {U'a', U' ', true, "a space"},
      {U'\n', U'a', true, "after a line feed"},
      {U'\r', U'\n', false, "CR LF is one"},
      {U'\n', U'\r', true, "LF CR is two"},
      {U'e', 0x0301, false, "a combining accent"},
      {0x0301, U'a', true, "after the accent"},
      {U'ب', 0x064E, false, "an Arabic vowel mark"},
      {U'س', U'ل', true, "Persian letters"},
      {U'۱', U'۲', true, "Persian digits"},
      {U'ی', 0x200C, false, "before a ZWNJ"},
      {0x200C, U'خ', false, "after it: the joiner stays with both letters"},
      {0x200D, 0x1F469, false, "after an emoji's ZWJ"},
      {0x1F468, 0x200D, false, "before it"},
      {0x1F44D, 0x1F3FD, false, "a skin tone"},
      {0x2764, 0xFE0F, false, "a variation selector"},
      {U'1', 0x20E3, false, "a keycap"},
      {0x1F1EE, 0x1F1F7, false, "the two letters of a flag"},
      {0x1F1F7, 0x1F1EE, false, "flag letters, paired by counting"},
      {0x1F600, U'a', true, "after an emoji"},
      {U'a', 0x1F600, true, "before an emoji"},
      {0x1F3FD, 0x1F600, true, "after a skin tone"},
      {0x0600, U'1', false, "a prepended Arabic number sign"},
      {0x1100, 0xAC00, false, "a Hangul leading consonant and a syllable"},
      {0xAC00, 0xAC01, true, "Hangul syllables"},
      {0x1100, 0x1161, false, "Hangul jamo"},
      {U'中', U'文', true, "ideographs"},
      {U'か', 0x3099, false, "a kana voicing mark"},
      {U'ก', 0x0E33, false, "Thai SARA AM"},
      {U'ก', U'ข', true, "Thai consonants"},
      {0x0915, 0x094D, false, "Devanagari, left to its clusters"},
      {0x094D, 0x0915, false, "Devanagari after a virama"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_parts_nothing(c.before, c.after), c.clean) << c.what;
}

// Each call starts where the previous piece ended, so the pieces join back into the whole text.
std::vector<std::string> pieces(std::string_view text, size_t chars, size_t most) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = piece_end(text, at, chars, most);
    EXPECT_GT(end, at);
    // A piece_end that fails to advance is reported above and then stops the loop, which would
    // otherwise never end.
    if (end <= at) break;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(PieceEnd, CutsAfterSoManyCharactersOrAtTheNextCleanPlace) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    size_t chars, most;
    Pieces want;
  };
  // With chars 3, the ZWNJ case reaches three characters at the joiner, which may not be cut on
  // either side, so the first piece runs on to five characters.
  const Case cases[] = {
      {"abcdefg", 3, 5, {"abc", "def", "g"}},
      {"سلام دنیا", 4, 8, {"سلام", " دنی", "ا"}},
      // A mark, a joiner or a flag's second letter goes with the piece before it.
      {"abe\u0301\u0301fg", 3, 8, {"abe\u0301\u0301", "fg"}},
      {"نمی\u200Cخواهم", 3, 8, {"نمی\u200Cخ", "واه", "م"}},
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b",
       2,
       9,
       {"a\U0001F468\u200D\U0001F469\u200D\U0001F467", "b"}},
      {"ab\U0001F1EE\U0001F1F7\U0001F1EE\U0001F1F7c",
       3,
       8,
       {"ab\U0001F1EE\U0001F1F7\U0001F1EE\U0001F1F7", "c"}},
      {"ab\r\ncd", 2, 8, {"ab", "\r\n", "cd"}},
      {"abc\r\nd", 4, 8, {"abc\r\n", "d"}},
      // No clean place within `most`: cut there, between whole characters.
      {"\u0915\u094D\u0937\u093F\u0915\u094D\u0937\u093F",
       2,
       3,
       {"\u0915\u094D\u0937", "\u093F\u0915\u094D", "\u0937\u093F"}},
      // Bytes that are not UTF-8 are characters of their own.
      {"a\xFF\xC3", 1, 1, {"a", "\xFF", "\xC3"}},
      {"", 3, 5, {}},
  };
  // The empty text yields no pieces, since the helper's loop never runs.
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, c.chars, c.most), c.want) << c.text;
}

}  // namespace
}  // namespace velmar
