#pragma once
// What a later start hands to the running instance, and its wire form (a 32-bit
// little-endian length, then JSON), shared by every single-instance backend.

#include <chrono>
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

// How long a running instance gives one peer to send its whole hand-over.
inline constexpr std::chrono::seconds kPeerReadLimit{2};

// What the running instance answers once it took a hand-over.
inline constexpr char kTakenByte = 1;

// How a later start's wait for the running instance's answer ended.
enum class Answer {
  taken,   // the running instance answered that it took the hand-over
  silent,  // the wait ran out with the connection open: it may still take it
  closed,  // the connection ended (or never came) unanswered: it never will
};
// Whether the later start ends (the instance took the hand-over or is busy) rather than
// carrying on as an ordinary start, as it does when no running instance can be reached.
constexpr bool later_start_ends(Answer a) {
  return a != Answer::closed;
}

std::string encode_hand_over(const HandOver& hand);
// The body after its length.
std::expected<HandOver, std::string> decode_hand_over(const std::string& body);

// The announced length of a message (its first 4 bytes), or nothing past kMaxHandOver:
// nothing is allocated for a length before it is checked.
std::expected<uint32_t, std::string> hand_over_length(const char (&head)[4]);

}  // namespace velmar::shell
