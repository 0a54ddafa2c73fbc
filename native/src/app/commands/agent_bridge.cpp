#include "app/commands/agent_bridge.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "app/commands/credentials.hpp"
#include "app/host/state.hpp"
#include "app/host/texts.hpp"
#include "app/see_act/watcher.hpp"
#include "base/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/foreground.hpp"

namespace velmar {

namespace {

constexpr double kBarWidth = 520;
constexpr double kBarHeight = 60;
constexpr double kDialogWidth = 540;
constexpr double kDialogMaxHeight = 660;
constexpr double kDialogMargin = 60;  // taken from the monitor's logical height
constexpr double kTopGap = 12;
constexpr int64_t kRestorePauseMs = 250;

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Arguments are valid UTF-8: the JSON reader refuses anything else.
  size_t begin = 0;
  for (size_t i = begin; i < s.size(); begin = i) {
    auto c = decode_utf8(s, i);
    if (!c || !is_white_space(*c)) break;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto c = decode_utf8(s, i);
    if (!c) return s.substr(begin);
    if (!is_white_space(*c)) end = i;
  }
  return s.substr(begin, end - begin);
}

Reply null_or_error(shell::Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

LogicalRect logical_rect(const shell::Monitor& m) {
  const double s = m.scale_factor;
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

Reply agent_start(CommandContext& ctx, const std::string& goal, const std::string& key) {
  const auto trimmed = trim_white_space(goal);
  const auto count = count_scalar_values(trimmed);
  if (count < kGoalMin || count > kGoalMax) return std::unexpected(kGoalText);
  if (!is_valid_api_key(key)) return std::unexpected(kKeyText);
  Json payload = Json::object();
  payload["goal"] = std::string(trimmed);
  payload["key"] = key;
  auto sent = ctx.app.emit_to("agent", "agent-start", payload);
  if (sent) {
    ctx.state.task_in_hand = true;
    // The closing record held for an earlier task is no longer news.
    ctx.app.drop_held_event("main", "agent");
  }
  return null_or_error(sent);
}

Reply agent_stop(CommandContext& ctx) {
  // The watcher off at once: an input action under way ends at its next pause.
  (void)watch(ctx, false);
  return null_or_error(ctx.app.emit_to("agent", "agent-stop", Json(nullptr)));
}

Reply report(CommandContext& ctx, const JsonIn& detail) {
  auto main = ctx.app.find_window("main");
  if (!main) return std::unexpected(std::string("no main window"));
  bool closing = false;
  if (detail.is_object()) {
    auto type = detail.find("type");
    if (type != detail.end() && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      // Each operation's failure is ignored so the record still reaches the main window.
      if (t == "started") {
        (void)main->minimize();
      } else if (t == "done" || t == "error") {
        closing = true;
        (void)main->unminimize();
        (void)main->show();
        (void)main->set_focus();
      }
    }
  }
  // Copying and writing recurse once per level: the host bridge has bounded how deep
  // `detail` nests (kMaxArgumentDepth).
  const Json record = to_out(detail);
  if (closing) {
    ctx.state.task_in_hand = false;
    // Also for the main page loaded again meanwhile (its process lost, maybe with the agent
    // page's), which would miss it.
    (void)ctx.app.hold_event("main", "agent", record);
  }
  return null_or_error(ctx.app.emit_to("main", "agent", record));
}

Reply set_mode(CommandContext& ctx, const std::string& mode) {
  auto& w = ctx.calling_window;
  if (!w) return std::unexpected(std::string("no calling window"));
  if (mode == "hidden") return null_or_error(w->hide());

  auto monitor = w->current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  if (!*monitor) {
    monitor = ctx.app.primary_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return std::unexpected(std::string("no monitor"));
  }
  const auto m = logical_rect(**monitor);

  if (mode == "dialog") {
    const double height = std::min(m.height - kDialogMargin, kDialogMaxHeight);
    if (auto r = w->set_size({kDialogWidth, height}); !r) return std::unexpected(r.error());
    if (auto r = w->set_position({m.x + (m.width - kDialogWidth) * 0.5, m.y + kTopGap}); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = w->show(); !r) return std::unexpected(r.error());
    if (auto r = w->set_focus(); !r) return std::unexpected(r.error());
  } else {
    if (auto r = w->set_size({kBarWidth, kBarHeight}); !r) return std::unexpected(r.error());
    if (auto r = w->set_position({m.x + (m.width - kBarWidth) * 0.5, m.y + kTopGap}); !r) {
      return std::unexpected(r.error());
    }
    // A failed visibility query leaves the window as it is.
    auto visible = w->is_visible();
    if (visible && !*visible) {
      if (auto r = w->show(); !r) return std::unexpected(r.error());
    }
  }
  return null_or_error(w->set_always_on_top(true));
}

Reply remember_front(CommandContext& ctx) {
  auto foreground = ctx.platform.foreground;
  if (!foreground) return std::unexpected(std::string("the foreground window is not available"));
  auto front = ctx.pools.run_blocking([foreground]() -> std::optional<NativeWindowHandle> {
    auto h = foreground->foreground_window();
    if (h && *h == 0) return std::nullopt;
    return h;
  });
  if (!front) return std::unexpected(front.error());
  ctx.state.front_window.set(*front);
  return Json(nullptr);
}

Reply restore_front(CommandContext& ctx) {
  const auto front = ctx.state.front_window.get();
  if (!front) return Json(nullptr);
  auto foreground = ctx.platform.foreground;
  if (!foreground) return std::unexpected(std::string("the foreground window is not available"));
  auto clock = ctx.platform.clock;
  if (!clock) return std::unexpected(std::string("the clock is not available"));
  // A window that has closed meanwhile simply is not raised; the answer is the same.
  auto raised = ctx.pools.run_blocking(
      [foreground, h = *front] { (void)foreground->set_foreground_window(h); });
  if (!raised) return std::unexpected(raised.error());
  // Gives the desktop time to finish the switch before the confirmed action runs.
  clock->sleep_ms(kRestorePauseMs);
  return Json(nullptr);
}

}  // namespace velmar
