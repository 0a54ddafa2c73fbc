/*
 * Checks only the shape of an api-key, without the credential store: the exact length, one of the
 * two known prefixes, then hexadecimal digits.
 */
#include <array>
#include <string_view>

#include "lib/credentials.hpp"

namespace velmar {

namespace {
constexpr std::array<std::string_view, 2> API_KEY_PREFIXES{"vlm_live", "vlm_test"};
constexpr size_t kKeyLength = 48;
constexpr size_t kPrefixLength = 8;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool is_valid_api_key(std::string_view key) {
  // 48 bytes in all: the 8-byte prefix, compared against each known one, then 40 hex digits of
  // either case after it.
  if (key.size() != kKeyLength) return false;
  const auto prefix = key.substr(0, kPrefixLength);
  bool known = false;
  for (auto p : API_KEY_PREFIXES) known = known || prefix == p;
  if (!known) return false;
  for (char c : key.substr(kPrefixLength)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace velmar
