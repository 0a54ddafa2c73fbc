#pragma once
// The key and pointer state the watcher samples.
//
// Threads: any thread; calls are serialised inside. Each call is one short round trip to
// the desktop. Errors are display texts; the watcher only notes that a reading failed.

#include <cstdint>
#include <expected>
#include <string>

namespace velmar {

struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

class InputState {
 public:
  virtual ~InputState() = default;
  // Whether the Escape key is down now (the keyboard's state, not a queued event).
  virtual std::expected<bool, std::string> escape_down() = 0;
  // The pointer's position in physical pixels of the desktop.
  virtual std::expected<PointerPosition, std::string> pointer() = 0;

  struct Sample {
    std::expected<bool, std::string> escape_down;
    std::expected<PointerPosition, std::string> pointer;
  };
  // Both readings at one moment; a backend may take them in a single round trip.
  virtual Sample sample() { return {escape_down(), pointer()}; }
};

}  // namespace velmar
