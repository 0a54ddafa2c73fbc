#pragma once
// An in-memory window framework for the command bodies' tests: windows record the
// operations they receive, monitors and events are plain data.

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/state.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "shell/task_pool.hpp"

namespace velmar::fake {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  // What the window was asked, in order: "minimize", "show", "size 520x60",
  // "position 700x12", "always_on_top 1", "ignore_cursor 1", ...
  std::vector<std::string> ops() const;
  void clear_ops();

  shell::Result<void> minimize() override {
    return op("minimize", [&] { minimized = true; });
  }
  shell::Result<void> unminimize() override {
    return op("unminimize", [&] { minimized = false; });
  }
  shell::Result<void> show() override {
    return op("show", [&] { visible = true; });
  }
  shell::Result<void> hide() override {
    return op("hide", [&] { visible = false; });
  }
  shell::Result<void> set_focus() override {
    return op("focus", [&] { focused = true; });
  }
  shell::Result<void> set_always_on_top(bool on) override;
  shell::Result<void> set_size(shell::LogicalSize s) override;
  shell::Result<void> set_position(shell::LogicalPosition p) override;
  shell::Result<void> close() override {
    return op("close", [&] { closed = true; });
  }
  shell::Result<void> set_ignore_cursor_events(bool ignore) override;

  shell::Result<bool> is_visible() override;
  shell::Result<shell::PhysicalPosition> outer_position() override;
  shell::Result<shell::PhysicalSize> outer_size() override;
  shell::Result<std::optional<shell::Monitor>> current_monitor() override;
  shell::Result<double> scale_factor() override;
  void on_window_event(std::function<void(shell::WindowEvent)> handler) override;

  // Sends an event to the installed handlers.
  void fire(shell::WindowEvent e);

  // State the tests set or read directly.
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool closed = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
  std::optional<shell::Monitor> monitor;
  double scale = 1.0;
  // A failure text makes every setter (or every query) fail with it.
  std::optional<std::string> fail_setters;
  std::optional<std::string> fail_queries;
  // One operation failing alone, by its first word ("show", "size", "is_visible",
  // "current_monitor") -> its failure text.
  std::map<std::string, std::string> fail_op;
  shell::WindowConfig config;  // as created

 private:
  template <class F>
  shell::Result<void> op(std::string text, F&& apply) {
    std::lock_guard lock(mu_);
    if (fail_setters) return std::unexpected(*fail_setters);
    if (auto it = fail_op.find(text.substr(0, text.find(' '))); it != fail_op.end()) {
      return std::unexpected(it->second);
    }
    ops_.push_back(std::move(text));
    apply();
    return {};
  }
  std::string label_;
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::function<void(shell::WindowEvent)>> handlers_;
};

struct EmittedEvent {
  std::string target;  // a label, or "*" for every window
  std::string event;
  Json payload;
};

class FakeApp : public shell::App {
 public:
  FakeApp();

  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  std::shared_ptr<FakeWindow> window(const std::string& label);

  std::vector<shell::WindowPtr> windows() override;
  shell::WindowPtr find_window(std::string_view label) override;
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override;
  shell::Result<std::vector<shell::Monitor>> available_monitors() override;
  shell::Result<shell::WindowPtr> create_window(const shell::WindowConfig& config) override;
  shell::Result<void> emit_to(std::string_view label, std::string_view event,
                              const Json& payload) override;
  shell::Result<void> emit(std::string_view event, const Json& payload) override;
  void listen(std::string_view event, std::function<void(const std::string&)> handler) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;

  std::vector<EmittedEvent> events() const;
  void clear_events();

  // Data the tests set.
  std::vector<shell::Monitor> monitors;
  std::optional<shell::Monitor> primary;
  std::optional<std::string> fail_emit;
  std::optional<std::string> fail_create;
  std::map<std::string, std::string> fail_create_for;  // label -> build failure text
  std::optional<std::string> fail_monitor_query;
  std::optional<int> exit_code;
  std::vector<shell::WindowConfig> created;  // create_window calls, in order

  // The registered state, for convenience.
  AppState& app_state() { return state<AppState>(); }
  Platform& platform() { return state<Platform>(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> events_;
  std::multimap<std::string, std::function<void(const std::string&)>> listeners_;
};

// Runs a command through the dispatcher, with the host bridge's depth check before, and
// waits for its answer.
shell::Result<Json> call(FakeApp& app, const std::string& command, JsonIn args,
                         const std::string& window = "agent");
shell::Result<Json> call_bytes(FakeApp& app, const std::string& command,
                               const std::string& window = "agent");
// The same without waiting: the dispatcher has taken the call when this returns, as the
// event loop takes a page's message.
std::future<shell::Result<Json>> dispatch(FakeApp& app, const std::string& command, JsonIn args,
                                          const std::string& window = "agent");
// Waits for a dispatched call's answer; fails loudly after 20 s.
shell::Result<Json> answer_of(std::future<shell::Result<Json>> answer, const std::string& command);

}  // namespace velmar::fake
