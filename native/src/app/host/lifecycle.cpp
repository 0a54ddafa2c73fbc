#include "app/host/lifecycle.hpp"

#include <utility>

namespace velmar {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  app.handle_link_arguments(args);
  show_main_window(app);
}

void on_deep_link(shell::App& app, const std::string& payload) {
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

void relaunch(CommandContext& ctx) {
  ctx.app.restart();
  std::unreachable();
}

}  // namespace velmar
