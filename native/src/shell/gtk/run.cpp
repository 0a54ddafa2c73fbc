#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>

#include "shell/builder.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace velmar::shell {

RunError run(Builder builder, StartRecord start) {
  using gtk::SingleInstance;
  const auto args = gtk::process_arguments();

  // The facilities start in the order they were added; the single-instance check comes
  // before any window (and before the display is opened).
  std::unique_ptr<SingleInstance> guard;
  for (Facility f : builder.facilities) {
    if (f != Facility::single_instance) continue;
    gtk::GCharPtr cwd(g_get_current_dir());
    auto claimed = SingleInstance::claim(builder.identifier, {args, cwd.get()});
    if (!claimed) {
      return {RunError::Kind::build, fmt::format("SingleInstance(\"{}\")", claimed.error())};
    }
    if (claimed->first == SingleInstance::Outcome::handed_over) {
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }
    guard = std::move(claimed->second);  // none when the holder cannot be reached
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return {RunError::Kind::build,
            fmt::format("Gtk(\"cannot open display: {}\")", display ? display : "")};
  }

  gtk::GtkAppOptions options;
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  options.open_link_clicks = std::find(builder.facilities.begin(), builder.facilities.end(),
                                       Facility::opener) != builder.facilities.end() &&
                             builder.open_link_clicks;
  options.args = args;
  auto app = std::make_unique<gtk::GtkApp>(std::move(start), std::move(options));
  app->set_link_schemes(builder.link_schemes);
  app->record_start_link();
  for (auto& manage : builder.states) manage(*app);
  app->set_dispatcher(builder.dispatcher);

  // When the loop is ready: the configured windows, then the setup hook.
  std::optional<RunError> failure;
  app->loop().post([&] {
    auto built = app->create_configured_windows();
    if (built && builder.setup) built = builder.setup(*app);
    if (!built) {
      failure = RunError{RunError::Kind::setup, built.error()};
      app->exit(101);
    }
  });
  // Posted after the windows' job, so a hand-over never finds them missing.
  if (guard) {
    auto* raw = app.get();
    guard->serve([raw, handler = builder.on_second_instance](gtk::HandOver hand,
                                                             std::function<void()> taken) {
      raw->loop().post([raw, handler, hand = std::move(hand), taken = std::move(taken)] {
        if (handler) handler(*raw, hand.args, hand.cwd);
        taken();
      });
    });
    app->set_guard(std::move(guard));
  }

  const int code = app->run_loop();
  if (failure) return *failure;
  app->tidy_up();
  _exit(code);
}

}  // namespace velmar::shell
