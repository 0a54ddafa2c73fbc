/*
 * Tests the key-name parser and the combination parser built on it, plus a count of characters. A
 * single key is a lowercase name, which maps to a named virtual key, or a single code point: an
 * ASCII letter or digit becomes its virtual key, and any other code point becomes a character key.
 * A combination is split at '+', and empty parts are dropped. Each part is parsed in order, so the
 * first unknown part is the one reported. More than six keys is an error.
 */
#include <gtest/gtest.h>

#include "app/see_act/keys.hpp"

namespace velmar {
namespace {

using K = InputKey;

TEST(ParseKey, EveryNameAndItsVirtualKey) {
  const std::pair<const char*, uint32_t> names[] = {
      {"alt", 0x12},     {"opt", 0x12},       {"option", 0x12}, {"ctrl", 0x11},
      {"control", 0x11}, {"cmd", 0x5B},       {"win", 0x5B},    {"meta", 0x5B},
      {"super", 0x5B},   {"command", 0x5B},   {"shift", 0x10},  {"enter", 0x0D},
      {"return", 0x0D},  {"esc", 0x1B},       {"escape", 0x1B}, {"tab", 0x09},
      {"space", 0x20},   {"backspace", 0x08}, {"del", 0x2E},    {"delete", 0x2E},
      {"home", 0x24},    {"end", 0x23},       {"pageup", 0x21}, {"pagedown", 0x22},
      {"up", 0x26},      {"arrowup", 0x26},   {"down", 0x28},   {"arrowdown", 0x28},
      {"left", 0x25},    {"arrowleft", 0x25}, {"right", 0x27},  {"arrowright", 0x27},
      {"f1", 0x70},      {"f2", 0x71},        {"f3", 0x72},     {"f4", 0x73},
      {"f5", 0x74},      {"f6", 0x75},        {"f7", 0x76},     {"f8", 0x77},
      {"f9", 0x78},      {"f10", 0x79},       {"f11", 0x7A},    {"f12", 0x7B},
  };
  // Pins the table's size, so a name added to the parser without a row here stands out.
  static_assert(std::size(names) == 44);
  for (const auto& [name, code] : names) {
    EXPECT_EQ(parse_key(name), K::named(code)) << name;
  }
}

TEST(ParseKey, SingleCharacters) {
  EXPECT_EQ(parse_key("A"), K::virtual_key(0x41));
  EXPECT_EQ(parse_key("a"), K::virtual_key(0x41));
  EXPECT_EQ(parse_key("z"), K::virtual_key(0x5A));
  EXPECT_EQ(parse_key("Z"), K::virtual_key(0x5A));
  EXPECT_EQ(parse_key("0"), K::virtual_key(0x30));
  EXPECT_EQ(parse_key("7"), K::virtual_key(0x37));
  EXPECT_EQ(parse_key("/"), K::character(U'/'));
  EXPECT_EQ(parse_key(" "), K::character(U' '));
  EXPECT_EQ(parse_key("س"), K::character(U'س'));
  EXPECT_EQ(parse_key("ü"), K::character(U'ü'));
  // Only ASCII letters go to virtual keys in capital form. Other letters stay characters with
  // their case kept.
  EXPECT_EQ(parse_key("Ü"), K::character(U'Ü'));  // only ASCII capitals are lowered
  EXPECT_EQ(parse_key("😀"), K::character(U'😀'));
}

TEST(ParseKey, NamesNothingElse) {
  for (const char* name :
       {"Ctrl", "ctrl ", "f13", "F1", "insert", "capslock", "plus", "ab", "", "\xff", "\xc3"}) {
    EXPECT_EQ(parse_key(name), std::nullopt) << name;
  }
}

TEST(ParseKeyCombo, CutsAtPlusAndDropsEmptyParts) {
  using V = std::vector<InputKey>;
  EXPECT_EQ(parse_key_combo("ctrl+c"), (V{K::named(0x11), K::virtual_key(0x43)}));
  EXPECT_EQ(parse_key_combo("ctrl+shift+t"),
            (V{K::named(0x11), K::named(0x10), K::virtual_key(0x54)}));
  EXPECT_EQ(parse_key_combo("ctrl+"), (V{K::named(0x11)}));
  // Leading, trailing and doubled '+' only make empty parts, which are skipped.
  EXPECT_EQ(parse_key_combo("+ctrl++c+"), (V{K::named(0x11), K::virtual_key(0x43)}));
  EXPECT_EQ(parse_key_combo("a+a"), (V{K::virtual_key(0x41), K::virtual_key(0x41)}));
  // Six keys is the most a combination holds, and duplicates count toward it.
  EXPECT_EQ(parse_key_combo("ctrl+alt+shift+win+a+f4"),
            (V{K::named(0x11), K::named(0x12), K::named(0x10), K::named(0x5B), K::virtual_key(0x41),
               K::named(0x73)}));
  EXPECT_EQ(parse_key_combo("alt+س"), (V{K::named(0x12), K::character(U'س')}));
}

TEST(ParseKeyCombo, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+C", "کلید ناشناخته: Ctrl"},
      {"ctrl + c", "کلید ناشناخته: ctrl "},
      {"ctrl+f13", "کلید ناشناخته: f13"},
      {"f13+Nope", "کلید ناشناخته: f13"},  // the first bad part; later ones unread
      {"", "کلیدی داده نشد"},
      {"+", "کلیدی داده نشد"},
      {"++", "کلیدی داده نشد"},
      // More keys than a combination holds.
      {"shift+shift+shift+shift+shift+shift+shift", "ترکیب کلید بیش از ۶ کلید دارد"},
      {"ctrl+alt+shift+win+a+b+c", "ترکیب کلید بیش از ۶ کلید دارد"},
      {"a+b+c+d+e+f+Nope", "کلید ناشناخته: Nope"},  // each part is named before it counts
  };
  for (const auto& [keys, error] : cases) {
    const auto got = parse_key_combo(keys);
    ASSERT_FALSE(got.has_value()) << keys;
    EXPECT_EQ(got.error(), error) << keys;
  }
}

TEST(Characters, CountsScalarValues) {
  EXPECT_EQ(count_characters(""), 0u);
  // Counts code points, not bytes: 4 Persian letters, a space, 5 Latin letters, a space, 'ü' and
  // the emoji make 13.
  EXPECT_EQ(count_characters("سلام Hello ü😀"), 13u);
}

}  // namespace
}  // namespace velmar
