/*
 * Builds the shell application, runs it, and turns every way out of start-up into a fatal exit
 * with code 101. The builder first gets the single-instance, deep-link and opener options. It then
 * gets the shared AppState, Platform, TaskPools and ServiceOrigin objects, which dispatch_command
 * and the lifecycle handlers fetch by type, and finally the setup hook and the command dispatcher.
 * The service origin is resolved before the context is built, because the context thread reads it.
 */
#include "app/host/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config/context.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/lifecycle.hpp"
#include "app/host/state.hpp"
#include "app/see_act/watcher.hpp"
#include "shell/builder.hpp"
#include "shell/deep_link.hpp"
#include "shell/task_pool.hpp"
#include "shell/thread.hpp"

namespace velmar {

namespace {

// The stack size of the context-building thread: 8 * 1024 * 1024 bytes, the 8MiB named in its
// failure text.
constexpr size_t kContextStack = 8 * 1024 * 1024;

// std::_Exit skips atexit handlers and stream flushing, so stderr is flushed by hand first.
[[noreturn]] void fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int app_main(int, char**) {
  run_app();
}

void run_app() {
  shell::Builder builder;
  builder.single_instance(std::string(kIdentifier), on_second_instance)
      .deep_link({std::string(kUrlScheme)})
      .opener(true);
  builder.manage(std::make_shared<AppState>());
  builder.manage(std::make_shared<Platform>(make_platform()));
  builder.manage(std::make_shared<shell::TaskPools>());
  builder.setup_hook(setup_app).invoke_handler(dispatch_command);

  // Only a loopback origin may replace the built-in one, so a stray variable can never
  // send the api-key elsewhere.
  auto origin = resolve_service_origin(std::getenv(std::string(kServiceOriginVariable).c_str()));
  if (!origin) fatal("Velmar could not start: " + origin.error());
  builder.manage(std::make_shared<ServiceOrigin>(ServiceOrigin{*origin}));

  auto context = shell::run_thread_for<AppContext>("velmar-context", kContextStack, [&origin] {
    return build_context(embedded_assets(), *origin);
  });
  // The outer result fails when the thread cannot be made; the inner value is empty when building
  // the context itself failed.
  if (!context) fatal("unable to create thread with 8MiB stack: " + context.error());
  if (!*context) fatal("Velmar could not start: creating the built-in context failed");

  // shell::run comes back only with a failure. A build-kind error means the application never got
  // built, and any other kind is reported as a setup failure.
  const shell::RunError failure =
      shell::run(std::move(builder), start_record(std::move(**context)));
  if (failure.kind == shell::RunError::Kind::build) {
    fatal("Velmar could not start: " + failure.text);
  }
  fatal("Failed to setup app: " + failure.text);
}

shell::Result<void> setup_app(shell::App& app) {
  (void)app.register_url_scheme();  // a failure leaves links unregistered, nothing more
  app.listen(shell::kDeepLinkEvent,
             [&app](const std::string& payload) { on_deep_link(app, payload); });
  if (auto main = app.find_window("main")) {
    main->on_window_event([&app](shell::WindowEvent e) { on_main_window_event(app, e); });
  }
  if (auto agent = app.find_window("agent")) {
    agent->on_window_event([&app](shell::WindowEvent e) { on_agent_window_event(app, e); });
  }
  // The watcher thread is detached and captures app by reference; a spawn failure is fatal even
  // though the hook returns a Result.
  auto watcher = shell::spawn_detached([&app] { watch_input_loop(app); });
  if (!watcher) fatal("failed to spawn thread: " + watcher.error());
  return {};
}

}  // namespace velmar
