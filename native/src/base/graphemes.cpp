#include "base/graphemes.hpp"

#include <algorithm>
#include <iterator>

#include "base/utf8.hpp"

namespace velmar {

namespace {

struct Range {
  char32_t first, last;
};

template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

// Characters that always begin a grapheme of their own (Unicode's text segmentation):
// none of them is a mark, a joiner, an emoji modifier or a flag letter, and none joins a
// character before it. Scripts whose letters form clusters (the Indic ones) are left out.
constexpr Range kStarters[] = {
    {0x0009, 0x000D},   {0x0020, 0x007E},   {0x00A0, 0x02FF},   {0x0370, 0x0482},
    {0x048A, 0x052F},   {0x05D0, 0x05EA},   {0x05EF, 0x05F4},   {0x0606, 0x060F},
    {0x061B, 0x064A},   {0x0660, 0x066F},   {0x0671, 0x06D5},   {0x06EE, 0x06FF},
    {0x0E01, 0x0E30},   {0x0E32, 0x0E32},   {0x0E3F, 0x0E46},   {0x0E4F, 0x0E5B},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x20CF},   {0x2100, 0x2BFF},
    {0x2E80, 0x2FDF},   {0x3000, 0x3029},   {0x3030, 0x303F},   {0x3041, 0x3096},
    {0x309B, 0x30FF},   {0x3105, 0x318F},   {0x31A0, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFF01, 0xFF9D},   {0x1F000, 0x1F1E5},
    {0x1F200, 0x1F3FA}, {0x1F400, 0x1FAFF}, {0x20000, 0x3FFFF},
};

// Characters that join the one after them: the prepended marks of some scripts.
constexpr Range kPrepended[] = {
    {0x0600, 0x0605},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x0D4E, 0x0D4E},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x111C2, 0x111C3}, {0x1193F, 0x1193F}, {0x11941, 0x11941}, {0x11A3A, 0x11A3A},
    {0x11A84, 0x11A89}, {0x11D46, 0x11D46}, {0x11F02, 0x11F02},
};

// Hangul's leading consonants join the syllable after them.
constexpr Range kHangulLeading[] = {{0x1100, 0x115F}, {0xA960, 0xA97C}};

constexpr char32_t ZWNJ = 0x200C;
constexpr char32_t ZWJ = 0x200D;

}  // namespace

bool cut_parts_nothing(char32_t before, char32_t after) {
  if (!in(kStarters, after)) return false;
  if (before == ZWNJ || before == ZWJ || in(kPrepended, before)) return false;
  if (before == U'\r' && after == U'\n') return false;
  if (after >= 0xAC00 && after <= 0xD7A3 && in(kHangulLeading, before)) return false;
  return true;
}

size_t piece_end(std::string_view text, size_t from, size_t chars, size_t most) {
  size_t at = from;
  size_t taken = 0;
  char32_t before = 0;
  while (at < text.size()) {
    const auto step = utf8_step(text, at);
    // Bytes that are not UTF-8 count as characters of their own and are never cut into.
    const char32_t c = step.scalar.value_or(0xFFFD);
    if (taken >= most || (taken >= chars && cut_parts_nothing(before, c))) break;
    before = c;
    at += step.length;
    ++taken;
  }
  return at;
}

}  // namespace velmar
