/*
 * Handles the running application's lifecycle events through the shell App. Later starts and deep
 * links bring the main window forward, and closing the main window ends the program. A reload of
 * the agent page winds its task down through the same watch, frame and report bodies the page
 * calls. relaunch restarts the process and does not return.
 */
#include "app/host/lifecycle.hpp"

#include <utility>

#include "app/commands/agent_bridge.hpp"
#include "app/commands/overlay.hpp"
#include "app/host/state.hpp"
#include "app/host/texts.hpp"
#include "app/see_act/watcher.hpp"

namespace velmar {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  app.handle_link_arguments(args);
  show_main_window(app);
}

void on_deep_link(shell::App& app, const std::string& payload) {
  // Parses without throwing. A malformed payload, anything but an array, or any element that is
  // not a string leaves the window untouched.
  const JsonIn urls = JsonIn::parse(payload, nullptr, false);
  if (urls.is_discarded() || !urls.is_array()) return;
  for (const auto& u : urls) {
    if (!u.is_string()) return;
  }
  show_main_window(app);
}

void show_main_window(shell::App& app) {
  auto main = app.find_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_main_window_event(shell::App& app, shell::WindowEvent event) {
  if (event == shell::WindowEvent::close_requested) app.exit(0);
}

void on_agent_window_event(shell::App& app, shell::WindowEvent event) {
  if (event != shell::WindowEvent::page_reloaded) return;
  auto agent = app.find_window("agent");
  if (!agent) return;
  const auto shown = agent->is_visible();
  auto& state = app.state<AppState>();
  // There is nothing to wind down when the window is hidden or its visibility unknown, the watcher
  // and frame are off, and no task is in hand.
  if (!(shown && *shown) && !WATCHING && !frame_shown(app) && !state.task_in_hand) return;
  CommandContext ctx{app, state, app.state<Platform>(), app.state<shell::TaskPools>(), agent};
  (void)watch(ctx, false);
  (void)frame(ctx, false);
  (void)agent->hide();
  // The record the page sends at a task's end, so the main window shows it as stopped.
  (void)report(ctx, JsonIn{{"type", "done"}, {"status", "stopped"}, {"summary", kTaskStoppedText}});
}

void relaunch(CommandContext& ctx) {
  // std::unreachable states that restart does not come back here, as the [[noreturn]] declaration
  // requires.
  ctx.app.restart();
  std::unreachable();
}

}  // namespace velmar
