#pragma once
// What a later start hands to the running instance, and its wire form (a 32-bit
// little-endian length, then JSON), shared by every single-instance backend.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmar::shell {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The longest body a running instance reads.
inline constexpr uint32_t kMaxHandOver = 1 << 20;

std::string encode_hand_over(const HandOver& hand);
// The body after its length.
std::expected<HandOver, std::string> decode_hand_over(const std::string& body);

}  // namespace velmar::shell
