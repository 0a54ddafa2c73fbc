#pragma once
// UTF-8 helpers shared by the commands.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar {

// Valid UTF-8 of the bytes, each ill-formed sequence (overlong, surrogate, past
// U+10FFFF, cut) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The byte length of the UTF-8 sequence that starts with this byte; a stray byte
// counts as one.
size_t utf8_sequence_length(unsigned char lead);

}  // namespace velmar
