#pragma once
// The input watcher: a double Escape stops the task ("stop-hotkey"), a movement of the
// pointer by the person pauses it ("user-activity").

#include <atomic>
#include <cstdint>
#include <optional>

#include "app/host/command_context.hpp"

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
inline constexpr int64_t DOUBLE_PRESS_NS = 900'000'000;  // the second press within 899,999,999 ns
inline constexpr int32_t MOVEMENT_THRESHOLD = 12;        // more than this on either axis
inline constexpr int64_t WATCH_ON_IGNORE_MS = 300;

// The wall clock in whole ms since the Unix epoch; 0 before it.
int64_t now_ms(Clock& clock);

// The watcher's switch.
Reply watch(CommandContext& ctx, bool on);

// One cycle of the watcher (after its pause), with the state it keeps between cycles.
// The Escape key comes from the desktop's record of its changes when one is kept (every
// press counts, however short), else from a sample; a failed reading counts as no change.
class WatcherStep {
 public:
  struct Events {
    int stop_hotkey = 0;         // emitted first, this many times
    bool user_activity = false;  // then this
  };
  Events cycle(InputState& input, Clock& clock);
  // Starts the record of Escape changes once watching is on (also done by `cycle`).
  void start_record(InputState& input);

 private:
  void forget(InputState& input);

  bool recording_ = false;
  bool escape_was_down_ = false;
  std::optional<int64_t> first_escape_press_;  // monotonic ns
};

// The watcher thread's loop; runs for the rest of the process, asleep while watching is
// off (`watch` wakes it).
[[noreturn]] void watch_input_loop(shell::App& app);

}  // namespace velmar
