#include "app/see_act/watcher.hpp"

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
  WATCHING = on;
  WATCHING.notify_all();  // the watcher thread sleeps on the switch while it is off
  return Json(nullptr);
}

void WatcherStep::start_record(InputState& input) {
  if (recording_) return;
  recording_ = true;
  (void)input.record_escape(true);
}

void WatcherStep::forget(InputState& input) {
  escape_was_down_ = false;
  first_escape_press_.reset();
  if (recording_) {
    recording_ = false;
    (void)input.record_escape(false);
  }
}

WatcherStep::Events WatcherStep::cycle(InputState& input, Clock& clock) {
  Events events;
  if (!WATCHING) {
    forget(input);
    return events;
  }
  start_record(input);
  // Every change since the last cycle in its order, or else one sample of the key now.
  // The desktop's record holds the person's presses only (it leaves the program's own
  // out), so they count in the ignored time too; a sample cannot tell whose it is.
  std::vector<EscapeChange> changes;
  const auto recorded = input.escape_changes();
  if (recorded) {
    changes = std::move(*recorded);
  } else {
    const int64_t sampled_at = now_ms(clock);
    const int64_t sampled_mono = clock.monotonic_ns();
    if (auto down = input.escape_down()) changes.push_back({*down, sampled_at, sampled_mono});
  }
  // Read after the key: a stamp written before a synthetic press is always seen with it.
  const int64_t now = now_ms(clock);
  const int64_t ignore = IGNORE_UNTIL_MS;

  for (const auto& change : changes) {
    if (!change.down || escape_was_down_) {
      escape_was_down_ = change.down;
      continue;
    }
    escape_was_down_ = true;
    if (!recorded && change.wall_ms < ignore) continue;  // dropped: neither ends nor starts a pair
    if (first_escape_press_ &&
        std::max<int64_t>(change.mono_ns - *first_escape_press_, 0) < DOUBLE_PRESS_NS) {
      ++events.stop_hotkey;
      first_escape_press_.reset();
    } else {
      first_escape_press_ = change.mono_ns;
    }
  }
  if (now < ignore) return events;

  auto p = input.pointer();
  if (!p) return events;
  // 32-bit differences of the stored values' low halves, wrapping like the system's.
  const auto diff = [](int32_t a, int64_t stored) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) -
                                static_cast<uint32_t>(static_cast<int32_t>(stored)));
  };
  const int32_t dx = diff(p->x, LAST_CURSOR_X);
  const int32_t dy = diff(p->y, LAST_CURSOR_Y);
  // An action that began after the ignored time was read stamps it before it moves the
  // pointer, and records the point only after the move: a reading between the two, which
  // would look like the person's movement, finds the stamp.
  if (now < IGNORE_UNTIL_MS) return events;
  // |INT32_MIN| is beyond the threshold too; compare without negating it.
  const auto beyond = [](int32_t d) { return d > MOVEMENT_THRESHOLD || d < -MOVEMENT_THRESHOLD; };
  if (beyond(dx) || beyond(dy)) {
    LAST_CURSOR_X = p->x;
    LAST_CURSOR_Y = p->y;
    events.user_activity = true;
  }
  return events;
}

void watch_input_loop(shell::App& app) {
  auto& platform = app.state<Platform>();
  if (!platform.clock || !platform.input_state) {
    // Nothing to read on this desktop.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  Clock& clock = *platform.clock;
  InputState& input = *platform.input_state;
  WatcherStep step;
  for (;;) {
    if (!WATCHING) {
      (void)step.cycle(input, clock);  // forgets the key and ends the record
      WATCHING.wait(false);
      step.start_record(input);
    }
    clock.sleep_ms(WATCH_PERIOD_MS);
    const auto events = step.cycle(input, clock);
    for (int i = 0; i < events.stop_hotkey; ++i) (void)app.emit("stop-hotkey", Json(nullptr));
    if (events.user_activity) (void)app.emit("user-activity", Json(nullptr));
  }
}

}  // namespace velmar
