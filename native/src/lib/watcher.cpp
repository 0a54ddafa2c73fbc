/*
 * Watches the keyboard and pointer for a person taking over. watch records the pointer as a
 * baseline, opens a short ignore window, then sets WATCHING; the watcher thread sleeps
 * WATCH_PERIOD_MS, runs WatcherStep::cycle and emits what it found. The atomics are the only state
 * shared between the command and the thread; the Escape-press history lives in the WatcherStep the
 * thread owns.
 */
#include "lib/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/clock.hpp"
#include "platform/input_state.hpp"

namespace velmar {

std::atomic<bool> WATCHING{false};
std::atomic<int64_t> IGNORE_UNTIL_MS{0};
std::atomic<int64_t> LAST_CURSOR_X{0};
std::atomic<int64_t> LAST_CURSOR_Y{0};

// Clamps a reading before the epoch to 0.
int64_t now_ms(Clock& clock) {
  return std::max<int64_t>(clock.unix_ms(), 0);
}

Reply watch(CommandContext& ctx, bool on) {
  if (on) {
    if (ctx.platform.input_state) {
      if (auto p = ctx.platform.input_state->pointer()) {
        LAST_CURSOR_X = p->x;
        LAST_CURSOR_Y = p->y;
      }
    }
    const int64_t now = ctx.platform.clock ? now_ms(*ctx.platform.clock) : 0;
    IGNORE_UNTIL_MS = now + WATCH_ON_IGNORE_MS;
  }
  // Stored last: a cycle that reads WATCHING as true also sees the baseline and ignore time stored
  // before it, since all accesses are sequentially consistent.
  WATCHING = on;
  return Json(nullptr);
}

WatcherStep::Events WatcherStep::cycle(InputState& input, Clock& clock) {
  Events events;
  if (!WATCHING) {
    escape_was_down_ = false;
    first_escape_press_.reset();
    return events;
  }
  const int64_t now = now_ms(clock);
  const int64_t ignore = IGNORE_UNTIL_MS;
  // Example: watch on at 1000 ms sets the window to end at 1300, so a cycle at 1200 is ignoring.
  const bool ignoring = now < ignore;
  // While ignoring the cycle ends before the pointer check: the key alone is read.
  // Otherwise both are read at once; the pointer reading serves the check below.
  auto reading = ignoring ? InputState::Sample{input.escape_down(), std::unexpected(std::string())}
                          : input.sample();
  const auto& down = reading.escape_down;

  if (down && *down && !escape_was_down_) {
    escape_was_down_ = true;
    // Inside the window a press updates escape_was_down_, so a key still held when the window ends
    // is not a new press, but no press time is recorded.
    if (ignoring) return events;
    const int64_t mono = clock.monotonic_ms();
    // Presses at 5000 and 5600 ms are 600 apart, under 900, so stop; a second press at 6000
    // instead becomes the new first press.
    if (first_escape_press_ &&
        std::max<int64_t>(mono - *first_escape_press_, 0) < DOUBLE_PRESS_MS) {
      events.stop_hotkey = true;
      first_escape_press_.reset();
    } else {
      first_escape_press_ = mono;
    }
  } else {
    if (down) escape_was_down_ = *down;
    if (ignoring) return events;
  }

  const auto& p = reading.pointer;
  if (!p) return events;
  // 32-bit differences of the stored values' low halves, wrapping like the system's.
  const auto diff = [](int32_t a, int64_t stored) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) -
                                static_cast<uint32_t>(static_cast<int32_t>(stored)));
  };
  const int32_t dx = diff(p->x, LAST_CURSOR_X);
  const int32_t dy = diff(p->y, LAST_CURSOR_Y);
  // |INT32_MIN| is beyond the threshold too; compare without negating it.
  const auto beyond = [](int32_t d) { return d > MOVEMENT_THRESHOLD || d < -MOVEMENT_THRESHOLD; };
  // Small moves are all measured from the same baseline: from (100,100), a move to (110,105) emits
  // nothing, and a later (113,100) gives dx 13, emits user-activity and becomes the new baseline.
  if (beyond(dx) || beyond(dy)) {
    LAST_CURSOR_X = p->x;
    LAST_CURSOR_Y = p->y;
    events.user_activity = true;
  }
  return events;
}

void watch_input_loop(shell::App& app) {
  auto& platform = app.state<Platform>();
  // Without a clock or input state the thread sleeps forever, which still keeps [[noreturn]].
  if (!platform.clock || !platform.input_state) {
    // Nothing to sample on this desktop.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(WATCH_PERIOD_MS));
  }
  Clock& clock = *platform.clock;
  InputState& input = *platform.input_state;
  WatcherStep step;
  for (;;) {
    clock.sleep_ms(WATCH_PERIOD_MS);
    const auto events = step.cycle(input, clock);
    // The emit results are discarded; stop-hotkey goes out before user-activity.
    if (events.stop_hotkey) (void)app.emit("stop-hotkey", Json(nullptr));
    if (events.user_activity) (void)app.emit("user-activity", Json(nullptr));
  }
}

}  // namespace velmar
