/*
 * Starts the Windows program. It settles the single-instance question, finds the WebView2 loader,
 * builds a WebView2App from the builder's configuration and runs its message loop. The environment
 * arrives asynchronously, and its callback builds the configured windows and then runs the setup
 * hook. A failure there, or a configured window that loses its page, is stored and ends the loop
 * with 101. A stored failure is returned; otherwise the app tidies up and the process ends with
 * the loop's code.
 */
#include <shlobj.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>

#include "platform/system_opener.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"
#include "shell/builder.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell {

namespace {

// The web view's data under the user's local application data, named by the identifier.
std::wstring user_data_folder(const std::string& identifier) {
  PWSTR raw = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The path is freed here even when the lookup failed; an empty answer leaves the folder to the
  // loader's default.
  const std::wstring base = windows::take_co_string(raw);
  if (FAILED(found) || base.empty()) return {};
  // For example, the local application data folder followed by a backslash and the identifier
  // converted to UTF-16.
  return base + L"\\" + win::to_wide(identifier);
}

}  // namespace

RunError run(Builder builder, StartRecord start) {
  using windows::SingleInstance;
  const auto args = windows::process_arguments();

  // The facilities start in the order they were added; the single-instance check comes
  // before any window.
  std::unique_ptr<SingleInstance> guard;
  for (Facility f : builder.facilities) {
    if (f != Facility::single_instance) continue;
    // The arguments and the current folder are what a running instance receives if it takes over.
    auto claimed = SingleInstance::claim(builder.identifier, {args, windows::current_folder()});
    if (!claimed) {
      return {RunError::Kind::build, fmt::format("SingleInstance(\"{}\")", claimed.error())};
    }
    // Another instance took the arguments, so this one leaves at once with code 0.
    if (claimed->first == SingleInstance::Outcome::handed_over) {
      // Flushed by hand because ExitProcess ends the process here without returning through run.
      std::fflush(stdout);
      std::fflush(stderr);
      ExitProcess(0);
    }
    guard = std::move(claimed->second);  // none when the holder cannot be reached
  }

  win::make_process_dpi_aware();
  auto factory = windows::loader_environment_factory();
  if (!factory) return {RunError::Kind::build, factory.error()};

  windows::WebView2AppOptions options;
  options.args = args;
  options.user_data_folder = user_data_folder(builder.identifier);
  // Link clicks go to the opener only when the opener facility was added and the builder also asks
  // for it.
  options.open_link_clicks = std::find(builder.facilities.begin(), builder.facilities.end(),
                                       Facility::opener) != builder.facilities.end() &&
                             builder.open_link_clicks;
  // open_external may run on any thread; a failure to open is only written to the error stream.
  options.open_external = [opener = make_shell_opener()](const std::string& address) {
    if (auto opened = opener->open_with_system(address); !opened) {
      std::fprintf(stderr, "could not open %s: %s\n", address.c_str(), opened.error().c_str());
    }
  };
  // A window of the configuration without its page leaves the program unusable: it ends as
  // a failed start does.
  std::optional<RunError> failure;
  // Filled in once the app exists. A window failure reported before that records the failure but
  // has no loop to stop.
  windows::WebView2App* running = nullptr;
  // Only windows built at start count: a page failure of a window made later does not end the
  // program.
  std::vector<std::string> configured;
  for (const auto& w : start.windows) {
    if (w.create) configured.push_back(w.label);
  }
  options.window_failed = [&failure, &running, configured](const std::string& label,
                                                           const std::string& error) {
    // Only the first failure is kept, and only for a configured label.
    if (failure || std::find(configured.begin(), configured.end(), label) == configured.end()) {
      return;
    }
    failure = RunError{
        RunError::Kind::build,
        fmt::format("WebView2(\"the window `{}` could not get its page: {}\")", label, error)};
    if (running) running->exit(101);
  };
  // failure and running are declared before app, so they outlive it and the callbacks that hold
  // references to them.
  auto app = std::make_unique<windows::WebView2App>(std::move(start), std::move(options),
                                                    std::move(*factory));
  running = app.get();
  // Link schemes, the start link, the managed states and the dispatcher are all set before the
  // environment is asked for, so the first window finds them in place.
  app->set_link_schemes(builder.link_schemes);
  app->record_start_link();
  for (auto& manage : builder.states) manage(*app);
  app->set_dispatcher(builder.dispatcher);

  // When the environment has come: the configured windows, then the setup hook.
  auto started = app->start_environment([&](Result<void> ready) {
    // Runs on the loop thread once the loop is running. A refused environment ends the loop with
    // 101 before any window exists.
    if (!ready) {
      failure = RunError{RunError::Kind::build, ready.error()};
      app->exit(101);
      return;
    }
    auto built = app->create_configured_windows();
    // The setup hook runs only after every configured window was built, and its error is reported
    // with the setup kind rather than the build kind.
    if (built && builder.setup) built = builder.setup(*app);
    if (!built) {
      failure = RunError{RunError::Kind::setup, built.error()};
      app->exit(101);
    }
  });
  // The factory refused at once, so no loop is run.
  if (!started) return {RunError::Kind::build, started.error()};
  if (guard) {
    auto* raw = app.get();
    // Each hand-over is posted to the loop so that the handler runs on the loop thread; taken()
    // follows the handler there.
    guard->serve(
        [raw, handler = builder.on_second_instance](HandOver hand, std::function<void()> taken) {
          raw->loop().post([raw, handler, hand = std::move(hand), taken = std::move(taken)] {
            if (handler) handler(*raw, hand.args, hand.cwd);
            taken();
          });
        });
    // The app owns the guard from here on.
    app->set_guard(std::move(guard));
  }

  const int code = app->run_loop();
  // A stored failure wins over the loop's code, and tidy_up and the forced exit are skipped.
  if (failure) return *failure;
  app->tidy_up();
  std::fflush(stdout);
  // On success run never returns: the process ends here with the loop's code.
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace velmar::shell
