#pragma once
// Assembling the application on the window framework and running it. The backend
// (gtk/ here) defines `run`; the program only fills the builder.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/shell.hpp"

namespace velmar::shell {

// A page of the app origin as the framework hands it to the web view.
struct ServedPage {
  std::vector<uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};
// Answers a request path of the app origin; nothing when no page answers. Loop thread.
using PageServer = std::function<std::optional<ServedPage>(std::string_view path)>;

struct AppVersion {
  uint64_t major = 0, minor = 0, patch = 0;
};

// What the framework starts with; the program fills it from its configuration.
struct StartRecord {
  std::string product_name;  // the desktop entry's and the automation session's name
  AppVersion version;
  std::vector<WindowConfig> windows;         // those with `create` are built at start, in order
  std::vector<uint8_t> default_window_icon;  // PNG; empty for none
  PermissionAuthority authority;             // checked before every page call
  // Run in every page first; "@VELMAR_SERVICE_ORIGIN@" (quoted) becomes the origin.
  std::vector<std::string> injected_scripts;
  std::string service_origin;
  PageServer serve_page;
};

// Called on the event-loop thread of the running instance with a later start's
// arguments (its executable's path first) and working folder.
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
// Called once on the event-loop thread after the configured windows exist.
using SetupHook = std::function<Result<void>(App&)>;

enum class Facility { single_instance, deep_link, opener };

struct Builder {
  std::vector<Facility> facilities;  // initialised in this order when the app is built
  std::string identifier;
  SecondInstanceHandler on_second_instance;
  std::vector<std::string> link_schemes;
  bool open_link_clicks = false;
  std::vector<std::function<void(App&)>> states;
  SetupHook setup;
  Dispatcher dispatcher;

  Builder& single_instance(std::string id, SecondInstanceHandler handler) {
    facilities.push_back(Facility::single_instance);
    identifier = std::move(id);
    on_second_instance = std::move(handler);
    return *this;
  }
  Builder& deep_link(std::vector<std::string> schemes) {
    facilities.push_back(Facility::deep_link);
    link_schemes = std::move(schemes);
    return *this;
  }
  Builder& opener(bool handle_link_clicks) {
    facilities.push_back(Facility::opener);
    open_link_clicks = handle_link_clicks;
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states.push_back([value](App& app) { app.manage(value); });
    return *this;
  }
  Builder& setup_hook(SetupHook hook) {
    setup = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(Dispatcher handler) {
    dispatcher = std::move(handler);
    return *this;
  }
};

struct RunError {
  enum class Kind { build, setup };
  Kind kind;
  std::string text;  // build: the error's description; setup: its display text
};

// Builds the application from the start record and runs its event loop on this thread, which
// becomes the event-loop thread. Does not return once the loop runs: the loop's end, a
// restart or a later start's hand-over (code 0, before any window exists) ends the
// process. Answers only why the application could not be built or set up.
[[nodiscard]] RunError run(Builder builder, StartRecord start);

}  // namespace velmar::shell
