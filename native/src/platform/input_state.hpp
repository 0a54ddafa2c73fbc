#pragma once
// The key and pointer state the watcher reads.
//
// Threads: any thread; calls are serialised inside. Each call is at most one short round
// trip to the desktop. Errors are display texts; the watcher only notes that a reading
// failed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmar {

struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// The Escape key went down (no key producing Escape was down before) or up (the last one
// was released), with the moment it happened on both clocks of the platform.
struct EscapeChange {
  bool down = false;
  int64_t wall_ms = 0;  // ms since the Unix epoch
  int64_t mono_ns = 0;  // the monotonic clock
  bool operator==(const EscapeChange&) const = default;
};

class InputState {
 public:
  virtual ~InputState() = default;
  // Whether the Escape key is down now (the keyboard's state, not a queued event).
  virtual std::expected<bool, std::string> escape_down() = 0;
  // The pointer's position in physical pixels of the desktop.
  virtual std::expected<PointerPosition, std::string> pointer() = 0;

  // Starts (true) or ends (false) a record of every change of the Escape key made by the
  // person, taken from the desktop's own stream of key events, so that no press is lost
  // between two readings; the presses of this program's own input are left out. Answers
  // whether a record is kept; without one the watcher samples `escape_down`. Ending
  // forgets what was recorded.
  virtual bool record_escape(bool) { return false; }
  // The changes recorded since the last call, oldest first; nothing when no record is kept
  // (never started, or lost with the connection to the desktop).
  virtual std::optional<std::vector<EscapeChange>> escape_changes() { return std::nullopt; }
};

}  // namespace velmar
