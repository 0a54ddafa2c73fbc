#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

std::string encode_base64(std::span<const uint8_t> data);
// Requires canonical padding; the last character may carry no bits beyond the data, and
// no character outside the alphabet (white space included) is accepted.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace velmar
