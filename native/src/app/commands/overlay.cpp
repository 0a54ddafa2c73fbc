/*
 * Draws a thin frame around the monitor that holds the agent window, as four borderless,
 * always-on-top bar windows found again by their labels in kBarLabels. frame closes whatever bars
 * exist before anything else, then builds new ones from bar_config when asked to turn the frame
 * on. frame_shown answers true as soon as any one of the four labels has a window.
 */
#include "app/commands/overlay.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/commands/agent_bridge.hpp"
#include "app/host/texts.hpp"

namespace velmar {

namespace {

// Bar thickness in logical pixels; the bottom and right bars are pulled in by this much so they
// stay inside the monitor.
constexpr double kThickness = 4;
constexpr std::array<std::string_view, 4> kBarLabels{"frame-t", "frame-b", "frame-l", "frame-r"};

}  // namespace

shell::WindowConfig bar_config(std::string_view label, double x, double y, double width,
                               double height) {
  shell::WindowConfig c;
  c.label = std::string(label);
  c.url = "frame.html";
  c.title = kWindowTitle;
  c.width = width;
  c.height = height;
  c.x = x;
  c.y = y;
  c.skip_taskbar = true;
  c.shadow = false;
  c.resizable = false;
  c.decorations = false;
  c.always_on_top = true;
  c.focus = false;
  c.focusable = false;  // never the foreground window, not even by the engine's doing
  return c;
}

bool frame_shown(shell::App& app) {
  return std::ranges::any_of(
      kBarLabels, [&](std::string_view label) { return app.find_window(label) != nullptr; });
}

Reply frame(CommandContext& ctx, bool on) {
  for (auto label : kBarLabels) {
    // Closing first, whatever `on` is, means off leaves no bars and a second on rebuilds them on
    // the agent's current monitor.
    if (auto bar = ctx.app.find_window(label)) (void)bar->close();
  }
  if (!on) return Json(nullptr);

  auto agent = ctx.app.find_window("agent");
  if (!agent) return std::unexpected(std::string("no agent window"));
  auto monitor = agent->current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // The monitor query can fail (the error is passed on) or succeed with no monitor; both end the
  // call before any bar is made.
  if (!*monitor) return std::unexpected(std::string("no monitor"));

  // Example: a 1920×1080 logical monitor at (0, 0) gives a top bar 1920×4 at y 0, a bottom bar at
  // y 1076, and side bars 4×1080 at x 0 and x 1916, so the corners are covered twice.
  const auto [X, Y, W, H] = logical_rect(**monitor);
  const std::array<shell::WindowConfig, 4> bars{
      bar_config(kBarLabels[0], X, Y, W, kThickness),
      bar_config(kBarLabels[1], X, Y + H - kThickness, W, kThickness),
      bar_config(kBarLabels[2], X, Y, kThickness, H),
      bar_config(kBarLabels[3], X + W - kThickness, Y, kThickness, H),
  };
  for (const auto& config : bars) {
    auto bar = ctx.app.create_window(config);
    // A failed bar returns at once; bars made earlier in this loop stay open.
    if (!bar) return std::unexpected(bar.error());
    // Clicks and pointer movement at the screen's edges belong to the windows below.
    (void)(*bar)->set_ignore_cursor_events(true);
  }
  return Json(nullptr);
}

}  // namespace velmar
