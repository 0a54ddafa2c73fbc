#pragma once
// Where a text may be cut without parting what a reader sees as one character: a letter
// with its marks, an emoji sequence, a pair of flag letters, CR LF, or the letters a
// joiner (ZWJ, ZWNJ) holds together.

#include <cstddef>
#include <string_view>

namespace velmar {

// True only where a cut between the two characters surely parts none of those, from the
// two alone and the scripts listed in the table; false where it may, or where unknown.
bool cut_parts_nothing(char32_t before, char32_t after);

// The end (a byte offset) of the piece of UTF-8 `text` that begins at `from`: after `chars`
// characters, or after the few more up to the next place where a cut parts nothing; when
// there is no such place within `most` characters, after `most`, which splits no
// character but may part a letter from its marks in a script the table does not know.
// The pieces, one after the other, are the whole text.
size_t piece_end(std::string_view text, size_t from, size_t chars, size_t most);

}  // namespace velmar
