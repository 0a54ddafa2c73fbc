#pragma once
// The input watcher: a double Escape stops the task ("stop-hotkey"), a movement of the
// pointer by the person pauses it ("user-activity").

#include <atomic>
#include <cstdint>
#include <optional>

#include "lib/command_context.hpp"

namespace velmar {

class Clock;
class InputState;

// Shared by `watch`, the input actions and the watcher thread without a lock; every
// access is one sequentially consistent load or store.
extern std::atomic<bool> WATCHING;
extern std::atomic<int64_t> IGNORE_UNTIL_MS;  // wall-clock ms; keys and pointer ignored before
extern std::atomic<int64_t> LAST_CURSOR_X;    // the last pointer position set or recorded
extern std::atomic<int64_t> LAST_CURSOR_Y;

inline constexpr int64_t WATCH_PERIOD_MS = 40;
inline constexpr int64_t DOUBLE_PRESS_MS = 900;
inline constexpr int32_t MOVEMENT_THRESHOLD = 12;  // more than this on either axis
inline constexpr int64_t WATCH_ON_IGNORE_MS = 300;

// The wall clock in whole ms since the Unix epoch; 0 before it.
int64_t now_ms(Clock& clock);

// The watcher's switch.
Reply watch(CommandContext& ctx, bool on);

// One sampling cycle of the watcher (after its pause), with the state it keeps between
// cycles. A failed key reading counts as no change of the key.
class WatcherStep {
 public:
  struct Events {
    bool stop_hotkey = false;    // emitted first
    bool user_activity = false;  // then this
  };
  Events cycle(InputState& input, Clock& clock);

 private:
  bool escape_was_down_ = false;
  std::optional<int64_t> first_escape_press_;  // monotonic ms
};

// The watcher thread's loop; runs for the rest of the process.
[[noreturn]] void watch_input_loop(shell::App& app);

}  // namespace velmar
