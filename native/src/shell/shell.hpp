#pragma once
// shell/: the web-view window framework: app builder, windows, web views, events, grants,
// page serving, and the host bridge every backend shares (host_bridge.hpp); gtk/ and
// windows/ hold its backends. It knows nothing of the program: the dispatcher and the
// start record are handed in (builder.hpp).
//
// The web-view window framework as the program sees it. Backends: gtk/ (real), the
// tests' fake. The program never includes a toolkit header.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shell/json.hpp"

namespace velmar::shell {

// Every fallible framework call answers a value or the display text of its error.
template <class T>
using Result = std::expected<T, std::string>;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // physical pixels, desktop coordinates
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Logical value -> physical pixels with a window's own factor: rounded half away from
// zero, positions limited to the signed 32-bit range.
int32_t to_physical_coord(double logical, double scale);
uint32_t to_physical_length(double logical, double scale);

// One window to build: the configured records and the overlay bars use it alike.
// Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the embedded pages
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool transparent = false;
  bool hidden_title = false;
  bool title_bar_overlay = false;  // "overlay" title-bar style
  bool create = true;              // built when the event loop is ready
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
};

// page_reloaded: the window's page was replaced by a new top-level document (its process
// ended and it is being loaded again, or it was reloaded); what the old page held in memory
// is gone.
enum class WindowEvent {
  close_requested,
  destroyed,
  focused,
  unfocused,
  moved,
  resized,
  page_reloaded
};

// A window with its web view. Thread contract:
//  - setters run at once on the event-loop thread; from any other thread they are posted
//    to the loop in order and the caller does not wait. They fail only when the loop no
//    longer accepts work.
//  - queries wait for the loop's answer (never call one from inside a loop callback that
//    holds the loop busy on purpose; from the loop thread they answer directly).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<void> set_position(LogicalPosition pos) = 0;
  virtual Result<void> close() = 0;
  virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;

  // Shown on the screen: false while hidden, minimised or withdrawn by the window manager.
  virtual Result<bool> is_visible() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<double> scale_factor() = 0;

  // Installs a handler for every event of this window; runs on the loop thread.
  virtual void on_window_event(std::function<void(WindowEvent)> handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Carries a command's answer back to the page. Answers at most once; a responder
// dropped without an answer answers the page with an error, so no call is left hanging.
class Responder {
 public:
  using Sink = std::function<void(Result<Json>)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value) { answer(std::move(value)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }
  void answer(Result<Json> r);
  // For a call that legitimately never answers (the process ends).
  void abandon() { sink_.reset(); }
  bool answered() const { return !sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

// The arguments as the page sent them: a JSON object, or raw bytes.
using Payload = std::variant<JsonIn, std::vector<uint8_t>>;

struct InvokeCall {
  std::string command;
  Payload payload;
  WindowPtr window;  // the calling window, taken on the native side
  Responder responder;
};

class App;
// Answers true when it took the call (and answered it or will); false for a name it
// does not know, which the framework answers with "Command {} not found".
using Dispatcher = std::function<bool(App&, InvokeCall&)>;

class App {
 public:
  virtual ~App() = default;

  virtual std::vector<WindowPtr> windows() = 0;  // every window of the program
  virtual WindowPtr find_window(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // Builds a window with its web view (any thread; waits for the loop).
  virtual Result<WindowPtr> create_window(const WindowConfig& config) = 0;
  // Runs `job` on the event-loop thread and waits for it, so the window queries inside it
  // answer directly: a walk over every window takes one trip to the loop, not one per
  // query. Without a loop thread of its own a backend runs the job at once.
  virtual Result<void> run_on_loop(const std::function<void()>& job) {
    job();
    return {};
  }

  // Events: to the windows with that label, or to all windows and native listeners.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const Json& payload) = 0;
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  // Native listener for an application-wide event; the handler gets the payload as JSON
  // text and runs inside the emit.
  virtual void listen(std::string_view event, std::function<void(const std::string&)> handler) = 0;

  // Ends the event loop with that code (or the process at once if the loop is gone).
  virtual void exit(int code) = 0;
  // Tidies up, starts this executable again with the same arguments, ends with 0.
  [[noreturn]] virtual void restart() = 0;

  // The deep-link facility. The schemes are set when the application is built.
  // handle_link_arguments: when the arguments are exactly (executable, link of a
  // configured scheme), records the link and emits "deep-link://new-url" with [link].
  virtual void handle_link_arguments(const std::vector<std::string>& args);
  // Registers the schemes for the current user so the system starts this executable
  // with a link as its only argument.
  virtual Result<void> register_url_scheme();
  void set_link_schemes(std::vector<std::string> schemes);
  std::optional<std::string> current_link() const;

  // One shared value per type, registered before the loop runs.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_[typeid(T)] = std::move(value);
  }
  template <class T>
  T& state() const {
    return *std::static_pointer_cast<T>(states_.at(typeid(T)));
  }

 protected:
  std::vector<std::string> link_schemes() const;
  void set_current_link(std::string link);

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex link_mu_;
  std::vector<std::string> link_schemes_;
  std::optional<std::string> current_link_;
};

}  // namespace velmar::shell
