#pragma once
// Time for the input actions and the watcher. Any thread may call it.

#include <cstdint>

namespace velmar {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (the system clock).
  virtual int64_t unix_ms() = 0;
  // A monotonic reading in nanoseconds (the clock's own resolution), unaffected by changes
  // of the system clock.
  virtual int64_t monotonic_ns() = 0;
  // Blocks the calling thread (never the event-loop thread) for that long.
  virtual void sleep_ms(int64_t ms) = 0;
};

}  // namespace velmar
