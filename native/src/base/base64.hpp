#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.

#include <cstddef>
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

// decode_base64 a piece at a time, with its checks and texts, the first fault in the
// text's order: a long text needs no buffer of its decoded size. Copies read on from
// where the original stands. The text must outlive the reader.
class Base64Reader {
 public:
  // Refuses a text whose length no Base64 text has.
  static std::expected<Base64Reader, std::string> open(std::string_view text);
  // The next bytes, decoded into the start of `room` (at least 3 bytes long), as many as
  // fit in whole groups; empty once all are decoded.
  std::expected<std::span<const uint8_t>, std::string> next(std::span<uint8_t> room);

 private:
  explicit Base64Reader(std::string_view text) : text_(text) {}
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace velmar
