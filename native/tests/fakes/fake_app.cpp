/*
 * Fake windows route every setter through op, which takes the window's mutex, checks fail_setters
 * and then fail_op, and only then records the operation text and applies the change. Queries check
 * fail_queries (and for some, fail_op) before reading fields. FakeApp registers AppState, Platform
 * and TaskPools when it is built, and guards its windows, events and listeners with its own mutex.
 * Commands go through start: it runs the depth check, finds or adds the calling window, dispatches
 * with a responder that fulfils a promise, and answers with a not-found text when no command
 * matches. call and call_bytes block through answer_of, while dispatch returns the future.
 */
#include "fakes/fake_app.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "app/host/dispatch.hpp"
#include "shell/acl.hpp"
#include "shell/host_bridge.hpp"

namespace velmar::fake {

// Returns a copy taken under the lock, so a test can read it while another thread is still
// recording operations.
std::vector<std::string> FakeWindow::ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}
void FakeWindow::clear_ops() {
  std::lock_guard lock(mu_);
  ops_.clear();
}

// The flag is recorded as 1 or 0, e.g. set_always_on_top(true) records "always_on_top 1", and a
// fail_op entry under "always_on_top" makes it fail.
shell::Result<void> FakeWindow::set_always_on_top(bool on) {
  return op(fmt::format("always_on_top {}", on ? 1 : 0), [&] { always_on_top = on; });
}
// The recorded text keeps the logical size asked for, while the stored size is converted with the
// window's current scale.
shell::Result<void> FakeWindow::set_size(shell::LogicalSize s) {
  return op(fmt::format("size {}x{}", s.width, s.height), [&] {
    size = {shell::to_physical_length(s.width, scale), shell::to_physical_length(s.height, scale)};
  });
}
shell::Result<void> FakeWindow::set_position(shell::LogicalPosition p) {
  return op(fmt::format("position {}x{}", p.x, p.y), [&] {
    position = {shell::to_physical_coord(p.x, scale), shell::to_physical_coord(p.y, scale)};
  });
}
shell::Result<void> FakeWindow::set_ignore_cursor_events(bool ignore) {
  return op(fmt::format("ignore_cursor {}", ignore ? 1 : 0), [&] { ignore_cursor = ignore; });
}

// Reports false while minimized, even if shown. fail_queries is checked before
// fail_op["is_visible"].
shell::Result<bool> FakeWindow::is_visible() {
  std::lock_guard lock(mu_);
  if (fail_queries) return std::unexpected(*fail_queries);
  if (auto it = fail_op.find("is_visible"); it != fail_op.end()) return std::unexpected(it->second);
  return visible && !minimized;
}
// Position, size and scale look only at fail_queries. Unlike is_visible and current_monitor, they
// ignore fail_op.
shell::Result<shell::PhysicalPosition> FakeWindow::outer_position() {
  std::lock_guard lock(mu_);
  if (fail_queries) return std::unexpected(*fail_queries);
  return position;
}
shell::Result<shell::PhysicalSize> FakeWindow::outer_size() {
  std::lock_guard lock(mu_);
  if (fail_queries) return std::unexpected(*fail_queries);
  return size;
}
shell::Result<std::optional<shell::Monitor>> FakeWindow::current_monitor() {
  std::lock_guard lock(mu_);
  if (fail_queries) return std::unexpected(*fail_queries);
  if (auto it = fail_op.find("current_monitor"); it != fail_op.end()) {
    return std::unexpected(it->second);
  }
  return monitor;
}
shell::Result<double> FakeWindow::scale_factor() {
  std::lock_guard lock(mu_);
  if (fail_queries) return std::unexpected(*fail_queries);
  return scale;
}
// Handlers only accumulate; nothing here removes one.
void FakeWindow::on_window_event(std::function<void(shell::WindowEvent)> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}
// Handlers are copied under the lock and called after it is released, so a handler may query this
// window or add a handler without blocking on mu_.
void FakeWindow::fire(shell::WindowEvent e) {
  std::vector<std::function<void(shell::WindowEvent)>> hs;
  {
    std::lock_guard lock(mu_);
    hs = handlers_;
  }
  for (auto& h : hs) h(e);
}

// These are registered at construction so app_state(), platform() and dispatched commands find
// them before any call.
FakeApp::FakeApp() {
  manage(std::make_shared<AppState>());
  manage(std::make_shared<Platform>());
  manage(std::make_shared<shell::TaskPools>());
}

// Duplicate labels are not rejected. window() returns the first one with that label that is not
// closed.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto w = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mu_);
  windows_.push_back(w);
  return w;
}

// Closed windows stay in windows_ but are skipped, so after a close the label finds a later window
// with the same label, or nullptr.
std::shared_ptr<FakeWindow> FakeApp::window(const std::string& label) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_) {
    if (w->label() == label && !w->closed) return w;
  }
  return nullptr;
}

std::vector<shell::WindowPtr> FakeApp::windows() {
  std::lock_guard lock(mu_);
  std::vector<shell::WindowPtr> out;
  for (auto& w : windows_) {
    if (!w->closed) out.push_back(w);
  }
  return out;
}

shell::WindowPtr FakeApp::find_window(std::string_view label) {
  return window(std::string(label));
}

shell::Result<std::optional<shell::Monitor>> FakeApp::primary_monitor() {
  if (fail_monitor_query) return std::unexpected(*fail_monitor_query);
  return primary;
}
shell::Result<std::vector<shell::Monitor>> FakeApp::available_monitors() {
  if (fail_monitor_query) return std::unexpected(*fail_monitor_query);
  return monitors;
}

// fail_create is checked before a per-label failure, and a failed create adds nothing to created.
// On success the new window is visible only if config.visible is set.
shell::Result<shell::WindowPtr> FakeApp::create_window(const shell::WindowConfig& config) {
  if (fail_create) return std::unexpected(*fail_create);
  if (auto it = fail_create_for.find(config.label); it != fail_create_for.end()) {
    return std::unexpected(it->second);
  }
  created.push_back(config);
  auto w = add_window(config.label);
  w->config = config;
  w->visible = config.visible;
  return w;
}

// A targeted event is only recorded with its label; listeners are not called.
shell::Result<void> FakeApp::emit_to(std::string_view label, std::string_view event,
                                     const Json& payload) {
  if (fail_emit) return std::unexpected(*fail_emit);
  std::lock_guard lock(mu_);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

// A broadcast is recorded with target "*" and handed, as the payload's JSON text, to each listener
// registered under exactly that event name.
shell::Result<void> FakeApp::emit(std::string_view event, const Json& payload) {
  if (fail_emit) return std::unexpected(*fail_emit);
  std::vector<std::function<void(const std::string&)>> hs;
  {
    std::lock_guard lock(mu_);
    events_.push_back({"*", std::string(event), payload});
    auto [b, e] = listeners_.equal_range(std::string(event));
    for (auto it = b; it != e; ++it) hs.push_back(it->second);
  }
  const auto text = payload.dump();
  for (auto& h : hs) h(text);
  return {};
}

void FakeApp::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  listeners_.emplace(std::string(event), std::move(handler));
}

// Only stores the code, so the test process keeps running and can check exit_code.
void FakeApp::exit(int code) {
  exit_code = code;
}

// Throwing satisfies [[noreturn]] and lets a test catch the restart as std::runtime_error.
void FakeApp::restart() {
  throw std::runtime_error("restart");
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
void FakeApp::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

namespace {

std::future<shell::Result<Json>> start(FakeApp& app, const std::string& command,
                                       shell::Payload payload, const std::string& window) {
  // The promise is shared with the responder, so whichever thread answers later can still fulfil
  // the future returned here.
  auto answer = std::make_shared<std::promise<shell::Result<Json>>>();
  auto fut = answer->get_future();
  // As the host bridge does before it hands a call on.
  if (auto deep = shell::check_depth(payload); !deep) {
    // A payload nested too deeply is answered at once with the depth error and never reaches the
    // dispatcher.
    answer->set_value(std::unexpected(deep.error()));
    return fut;
  }
  // An unknown label gets a new FakeWindow, so each call has a calling window, e.g. the default
  // "agent".
  auto w = app.find_window(window);
  if (!w) w = app.add_window(window);
  shell::InvokeCall c{
      command, std::move(payload), w,
      shell::Responder([answer](shell::Result<Json> r) { answer->set_value(std::move(r)); })};
  // When no command matches, the responder is abandoned and the future gets the not-found text for
  // that command name.
  if (!dispatch_command(app, c)) {
    c.responder.abandon();
    answer->set_value(std::unexpected(shell::not_found_text(command)));
  }
  return fut;
}

shell::Result<Json> run(FakeApp& app, const std::string& command, shell::Payload payload,
                        const std::string& window) {
  return answer_of(start(app, command, std::move(payload), window), command);
}

}  // namespace

std::future<shell::Result<Json>> dispatch(FakeApp& app, const std::string& command, JsonIn args,
                                          const std::string& window) {
  return start(app, command, std::move(args), window);
}

// A timeout throws instead of returning an error, so a hung command stops the test with its name
// in the message.
shell::Result<Json> answer_of(std::future<shell::Result<Json>> answer, const std::string& command) {
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("command " + command + " did not answer within 20 s");
  }
  return answer.get();
}

shell::Result<Json> call(FakeApp& app, const std::string& command, JsonIn args,
                         const std::string& window) {
  return run(app, command, std::move(args), window);
}

// Sends the fixed three bytes 1, 2, 3 as the payload, for commands that take raw bytes instead of
// JSON arguments.
shell::Result<Json> call_bytes(FakeApp& app, const std::string& command,
                               const std::string& window) {
  return run(app, command, std::vector<uint8_t>{1, 2, 3}, window);
}

}  // namespace velmar::fake
