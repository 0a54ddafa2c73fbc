#pragma once
// The Escape presses this program's own input sends, so that the key state can leave them
// out of the person's: the server's key events say which device a press came from, and
// every client's synthetic input comes from the same XTest device. Shared by the input and
// the key state of one desktop; any thread.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace velmar {

class OwnEscapes {
 public:
  // Noted just before the press goes to the server.
  void sent() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::lock_guard lock(mu_);
    sent_.push_back(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
  }

  // Whether a synthetic press the server made at `mono_ns` (CLOCK_MONOTONIC) was one of
  // ours; each note answers for one press. A note whose press was never seen (nobody was
  // recording) is forgotten after a while.
  bool take(int64_t mono_ns) {
    std::lock_guard lock(mu_);
    while (!sent_.empty() && sent_.front() < mono_ns - kLatest) sent_.pop_front();
    if (sent_.empty() || sent_.front() > mono_ns + kEarliest) return false;
    sent_.pop_front();
    return true;
  }

 private:
  // The server takes the press within this long of its note...
  static constexpr int64_t kLatest = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  // ...and its time, read on the server's clock, may stand this much before the note.
  static constexpr int64_t kEarliest =
      std::chrono::nanoseconds(std::chrono::milliseconds(50)).count();

  std::mutex mu_;
  std::deque<int64_t> sent_;
};

}  // namespace velmar
