#pragma once
// What a later start hands to the running instance, and its wire form (a 32-bit
// little-endian length, then JSON), shared by every single-instance backend.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmar::shell {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The longest body a running instance reads.
inline constexpr uint32_t kMaxHandOver = 1 << 20;

// The most peers read at once; a further one is turned away until one of them ends.
inline constexpr size_t kMostPeers = 16;

std::string encode_hand_over(const HandOver& hand);
// The body after its length.
std::expected<HandOver, std::string> decode_hand_over(const std::string& body);

// The announced length of a message (its first 4 bytes), or nothing past kMaxHandOver:
// nothing is allocated for a length before it is checked.
std::expected<uint32_t, std::string> hand_over_length(const char (&head)[4]);

// Each peer of a running instance read on a thread of its own, so that one that sends
// nothing holds back no other. Finished threads are joined when the next one starts, the
// others by join_all (their reads must end by then: the caller wakes them).
class PeerThreads {
 public:
  PeerThreads() = default;
  PeerThreads(const PeerThreads&) = delete;
  PeerThreads& operator=(const PeerThreads&) = delete;
  ~PeerThreads() { join_all(); }

  // Runs `serve` on a new thread; false when kMostPeers are read already or no thread
  // can be started.
  bool start(std::function<void()> serve);
  void join_all();

 private:
  struct Peer {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Peer> peers_;
};

}  // namespace velmar::shell
