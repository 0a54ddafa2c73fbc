#include "app/see_act/input_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>

#include "app/host/texts.hpp"
#include "app/see_act/keys.hpp"
#include "app/see_act/screen_map.hpp"
#include "app/see_act/watcher.hpp"
#include "base/graphemes.hpp"
#include "platform/clock.hpp"
#include "platform/input.hpp"

namespace velmar {

namespace {

constexpr int64_t OPEN_IGNORE_MS = 1500;
constexpr int64_t MOVE_IGNORE_MS = 800;
constexpr int64_t TYPE_IGNORE_MS = 1500;
constexpr int64_t TYPE_IGNORE_PER_CHAR_MS = 15;
constexpr int64_t DONE_IGNORE_MS = 400;
constexpr int64_t MOVE_PAUSE_MS = 90;
constexpr int64_t DOUBLE_CLICK_PAUSE_MS = 70;
constexpr int32_t DRAG_STEPS = 12;
constexpr int64_t DRAG_STEP_PAUSE_MS = 25;
constexpr int64_t KEY_PAUSE_MS = 20;
// How often a pause looks whether the task was stopped: the watcher's own period.
constexpr int64_t STOP_CHECK_MS = WATCH_PERIOD_MS;
constexpr std::string_view kStoppedText = "The task was stopped before the action was done.";

using Point = std::pair<int32_t, int32_t>;
using Step = std::expected<void, std::string>;
using Answer = std::expected<std::string, std::string>;

// What every variant step needs.
struct Run {
  InputConnection& conn;
  Clock& clock;
  const CaptureGeometry& geometry;
  // The watcher was on when the action began: a stop turns it off, and the action ends
  // at its next pause, letting go of what it holds.
  bool watched;

  bool stopped() const { return watched && !WATCHING; }
  static std::unexpected<std::string> stop() { return std::unexpected(std::string(kStoppedText)); }

  // A pause that ends early when the task is stopped; false then.
  bool pause(int64_t ms) {
    if (!watched) {
      clock.sleep_ms(ms);
      return true;
    }
    while (ms > 0 && WATCHING) {
      const int64_t slice = std::min(ms, STOP_CHECK_MS);
      clock.sleep_ms(slice);
      ms -= slice;
    }
    return !stopped();
  }

  Point to_screen(int32_t x, int32_t y) const {
    const auto p = map_to_screen(geometry, x, y);
    return {p.x, p.y};
  }

  void ignore_for(int64_t ms) { IGNORE_UNTIL_MS = now_ms(clock) + ms; }

  // Where the pointer came to rest, not the point asked for: beyond the screens' edge the
  // two differ, and the watcher would take the difference for the person's movement.
  std::expected<void, std::string> move_and_record(Point p) {
    auto at = conn.move_to(p.first, p.second);
    if (!at) return std::unexpected(at.error());
    LAST_CURSOR_X = at->x;
    LAST_CURSOR_Y = at->y;
    return {};
  }

  std::expected<Point, std::string> move_mouse_to(int32_t x, int32_t y) {
    const Point p = to_screen(x, y);
    ignore_for(MOVE_IGNORE_MS);
    if (auto r = move_and_record(p); !r) return std::unexpected(r.error());
    if (!pause(MOVE_PAUSE_MS)) return stop();
    return p;
  }

  Step click_at(int32_t x, int32_t y, MouseButton button) {
    if (auto p = move_mouse_to(x, y); !p) return std::unexpected(p.error());
    return conn.button(button, KeyMotion::click);
  }

  Answer operator()(const Click& a) {
    if (auto r = click_at(a.x, a.y, MouseButton::left); !r) return std::unexpected(r.error());
    return fmt::format("Clicked at ({}, {}).", a.x, a.y);
  }

  Answer operator()(const DoubleClick& a) {
    if (auto r = click_at(a.x, a.y, MouseButton::left); !r) return std::unexpected(r.error());
    if (!pause(DOUBLE_CLICK_PAUSE_MS)) return stop();
    if (auto r = conn.button(MouseButton::left, KeyMotion::click); !r) {
      return std::unexpected(r.error());
    }
    return fmt::format("Double-clicked at ({}, {}).", a.x, a.y);
  }

  Answer operator()(const RightClick& a) {
    if (auto r = click_at(a.x, a.y, MouseButton::right); !r) return std::unexpected(r.error());
    return fmt::format("Right-clicked at ({}, {}).", a.x, a.y);
  }

  Answer operator()(const Move& a) {
    if (auto p = move_mouse_to(a.x, a.y); !p) return std::unexpected(p.error());
    return fmt::format("Moved the mouse to ({}, {}).", a.x, a.y);
  }

  Answer operator()(const Drag& a) {
    auto start = move_mouse_to(a.x, a.y);
    if (!start) return std::unexpected(start.error());
    const Point end = to_screen(a.x2, a.y2);
    if (auto r = conn.button(MouseButton::left, KeyMotion::press); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = drag_steps(*start, end); !r) {
      // Closing releases keys only: let go of the button here so it does not stay down.
      (void)conn.button(MouseButton::left, KeyMotion::release);
      return std::unexpected(r.error());
    }
    if (auto r = conn.button(MouseButton::left, KeyMotion::release); !r) {
      return std::unexpected(r.error());
    }
    return fmt::format("Dragged from ({}, {}) to ({}, {}).", a.x, a.y, a.x2, a.y2);
  }

  Step drag_steps(Point start, Point end) {
    const auto wrap_sub = [](int32_t a, int32_t b) {
      return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    };
    const auto wrap_add = [](int32_t a, int32_t b) {
      return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    };
    const int32_t dx = wrap_sub(end.first, start.first);
    const int32_t dy = wrap_sub(end.second, start.second);
    for (int32_t i = 1; i <= DRAG_STEPS; ++i) {
      ignore_for(MOVE_IGNORE_MS);
      // i × d in 32 bits, as the offsets were computed: wraps like the rest.
      const auto part = [i](int32_t d) {
        return static_cast<int32_t>(static_cast<uint32_t>(i) * static_cast<uint32_t>(d)) /
               DRAG_STEPS;
      };
      const Point p{wrap_add(start.first, part(dx)), wrap_add(start.second, part(dy))};
      if (auto r = move_and_record(p); !r) return r;
      if (!pause(DRAG_STEP_PAUSE_MS)) return stop();
    }
    return {};
  }

  Answer operator()(const Type& a) {
    const std::string_view text = a.text;
    const size_t n = count_characters(text);
    ignore_for(TYPE_IGNORE_MS + TYPE_IGNORE_PER_CHAR_MS * static_cast<int64_t>(n));
    // Refused whole, as the facility refuses it: no piece before the NUL is typed.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(null_byte_text());
    size_t at = 0;
    do {  // the empty text too goes to the facility, once
      if (stopped()) return stop();
      const size_t end = piece_end(text, at, TYPE_PIECE_CHARS, TYPE_PIECE_MOST_CHARS);
      if (auto r = conn.text(text.substr(at, end - at)); !r) return std::unexpected(r.error());
      at = end;
    } while (at < text.size());
    return fmt::format("Typed {} characters.", n);
  }

  Answer operator()(const Key& a) {
    auto combo = parse_key_combo(a.keys);
    if (!combo) return std::unexpected(combo.error());
    const auto all_held = std::span(*combo).first(combo->size() - 1);
    size_t pressed = 0;
    for (const auto& k : all_held) {
      if (auto r = conn.key(k, KeyMotion::press); !r) return std::unexpected(r.error());
      ++pressed;
      if (!pause(KEY_PAUSE_MS)) break;
    }
    const auto held = all_held.first(pressed);
    const bool stopped_early = stopped();
    // Stopped: the main key is not clicked, and what is held is let go at once.
    const auto clicked = stopped_early ? Step{} : conn.key(combo->back(), KeyMotion::click);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      (void)conn.key(*it, KeyMotion::release);
      if (!stopped_early) (void)pause(KEY_PAUSE_MS);
    }
    if (stopped_early) return stop();
    if (!clicked) return std::unexpected(clicked.error());
    return fmt::format("Pressed {}.", a.keys);
  }

  Answer operator()(const Scroll& a) {
    if (auto p = move_mouse_to(a.x, a.y); !p) return std::unexpected(p.error());
    const int32_t steps = std::clamp(a.amount, MIN_SCROLL, MAX_SCROLL);
    Step r;
    if (a.direction == "up") {
      r = conn.scroll(-steps, ScrollAxis::vertical);
    } else if (a.direction == "left") {
      r = conn.scroll(-steps, ScrollAxis::horizontal);
    } else if (a.direction == "right") {
      r = conn.scroll(steps, ScrollAxis::horizontal);
    } else {
      r = conn.scroll(steps, ScrollAxis::vertical);
    }
    if (!r) return std::unexpected(r.error());
    return fmt::format("Scrolled {} {}.", a.direction, steps);
  }

  Answer operator()(const Wait& a) {
    const double d = std::clamp(a.seconds, MIN_WAIT_S, MAX_WAIT_S);
    if (!pause(std::llround(d * 1000.0))) return stop();
    return fmt::format("Waited {} s.", seconds_text(a.seconds));
  }
};

}  // namespace

std::string seconds_text(double seconds) {
  char buf[400];  // a fixed-notation double needs at most ~330 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", seconds);
  return std::string(buf, end);
}

std::expected<std::string, std::string> perform_action(InputDevice& input, Clock& clock,
                                                       const CaptureGeometry& geometry,
                                                       const Action& action, bool watched) {
  // A stop taken since the call, or while the connection opens: nothing is done.
  if (watched && !WATCHING) return Run::stop();
  auto conn = input.open();
  if (!conn) return std::unexpected(conn.error());
  Run run{**conn, clock, geometry, watched};
  if (run.stopped()) return Run::stop();
  IGNORE_UNTIL_MS = now_ms(clock) + OPEN_IGNORE_MS;
  auto answer = std::visit(run, action);
  if (answer) IGNORE_UNTIL_MS = now_ms(clock) + DONE_IGNORE_MS;
  conn->reset();  // close_input, on every path
  return answer;
}

Reply perform(CommandContext& ctx, const Action& action) {
  const auto geometry = ctx.state.capture_geometry.get();
  if (!geometry) return std::unexpected(kNoScreenshotText);
  if (!ctx.platform.input || !ctx.platform.clock) {
    return std::unexpected(input_failed_text("no input facility on this desktop"));
  }
  auto input = ctx.platform.input;
  auto clock = ctx.platform.clock;
  auto done = ctx.pools.run_blocking([input, clock, g = *geometry, action, w = ctx.watching] {
    return perform_action(*input, *clock, g, action, w);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(std::move(done->error()));
  return Json(std::move(**done));
}

}  // namespace velmar
