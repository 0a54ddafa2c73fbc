#include "platform/linux/utf8_text.hpp"

#include <gtest/gtest.h>

namespace velmar::text {
namespace {

TEST(Utf8Text, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(valid_utf8("abc"), "abc");
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  // NUL is a character of its own; JSON carries it escaped.
  EXPECT_EQ(valid_utf8(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(Utf8Text, CutsByUtf16UnitsWithoutSplittingAPair) {
  EXPECT_EQ(utf16_length("aé😀"), 4u);
  EXPECT_EQ(cut_utf16("abc", 2), "ab");
  EXPECT_EQ(cut_utf16("a😀b", 2), "a");  // the emoji needs two units
  EXPECT_EQ(cut_utf16("a😀b", 3), "a😀");
  EXPECT_EQ(cut_utf16("سلام", 511), "سلام");
}

TEST(Utf8Text, ExecutableFileName) {
  EXPECT_EQ(executable_file_name("/usr/lib/firefox-esr/firefox-esr", 1024), "firefox-esr");
  EXPECT_EQ(executable_file_name("plain", 1024), "plain");
  const std::string fits = "/" + std::string(1022, 'a');  // 1023 units and the zero
  EXPECT_EQ(executable_file_name(fits, 1024), std::string(1022, 'a'));
  EXPECT_EQ(executable_file_name(fits + "a", 1024), "");
}

}  // namespace
}  // namespace velmar::text
