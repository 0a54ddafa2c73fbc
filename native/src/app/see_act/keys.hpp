#pragma once
// The key names of the `Key` action and the character helpers they use; the keys
// themselves are the input facility's vocabulary (platform/input_key.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_key.hpp"

namespace velmar {

// A key name ("ctrl", "f5") or a single character; nothing for any other text.
std::optional<InputKey> parse_key(std::string_view name);

// The most keys one combination holds: four modifiers, the main key and one more.
inline constexpr size_t kMostKeysInCombination = 6;

// "ctrl+shift+t" -> the keys in order, the main key last; or kUnknownKeyText followed by the
// unknown part / kTooManyKeysText past kMostKeysInCombination keys / kNoKeysText. Parts are read in
// order and the first fault answers.
std::expected<std::vector<InputKey>, std::string> parse_key_combo(std::string_view keys);

// The one Unicode scalar value of a UTF-8 text of exactly one character; nothing otherwise.
std::optional<char32_t> single_character(std::string_view utf8);
// The number of Unicode scalar values of a valid UTF-8 text.
size_t count_characters(std::string_view utf8);

}  // namespace velmar
