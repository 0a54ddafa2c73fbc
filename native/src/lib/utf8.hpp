#pragma once
// UTF-8 helpers shared by the commands.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

// Decodes the well-formed sequence at `i` and moves `i` past it; nothing (and `i`
// unchanged) for an ill-formed one: overlong, surrogate, past U+10FFFF, or cut.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& i);

// Valid UTF-8 of the bytes, each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The number of scalar values of valid UTF-8 text.
size_t count_scalar_values(std::string_view utf8);

// The byte length of the UTF-8 sequence that starts with this byte; a stray byte
// counts as one.
size_t utf8_sequence_length(unsigned char lead);

}  // namespace velmar
