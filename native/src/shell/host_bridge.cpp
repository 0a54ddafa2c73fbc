/*
 * Carries page messages to native commands and native events back to pages. receive checks the
 * text and its UTF-16 count and feeds it to the window's CallIntake, which refuses it, keeps a
 * part, or yields a whole call. A whole call is checked for depth and then for its grant by the
 * window's own label and page origin. Commands starting with "plugin:" go to framework_call and
 * all others go to the dispatcher. emit serialises a payload once and posts its delivery to the
 * loop thread, which builds one script per window naming the matching listener ids; held events
 * wait per label and event until the page listens.
 */
#include "shell/host_bridge.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "shell/json.hpp"
#include "shell/task_pool.hpp"

namespace velmar::shell {

namespace {

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only ASCII letters, digits and - / : _ pass, and an empty name fails: "app:ready" is accepted,
// "a b" is refused.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_event_text(std::string_view name) {
  return fmt::format(
      "invalid event name `{}`: only alphanumeric, '-', '/', ':' and '_' are permitted", name);
}

// The envelope holds exactly one key: a value 5 gives {"ok":5}, and an error "x" gives
// {"err":"x"}.
std::string answer_text(Result<Json> r) {
  Json envelope = Json::object();
  if (r) {
    envelope["ok"] = std::move(*r);
  } else {
    envelope["err"] = std::move(r.error());
  }
  return dump(envelope);
}

// Hands an event to the page's listeners with those ids (a list of numbers, as JSON).
std::string deliver_script(std::string_view ids, std::string_view event,
                           std::string_view payload_text) {
  // The guard makes the script do nothing on a page without the bridge object. The event name is
  // quoted through Json, while ids and payload_text are already JSON text: ids "3,7", event tick
  // and payload {} give __deliver([3,7],"tick",{}).
  return fmt::format("window.__HOST__&&window.__HOST__.__deliver([{}],{},{});", ids,
                     Json(event).dump(), payload_text);
}

// A command with no result answers null.
void answer_void(InvokeCall& call, const Result<void>& r) {
  if (r) {
    call.responder.resolve(Json(nullptr));
  } else {
    call.responder.reject(r.error());
  }
}

}  // namespace

void BridgeWindow::page_ended() {
  listeners_.clear();
  // A fresh intake drops the old page's unfinished calls, so their parts cannot join a new page's.
  intake_ = CallIntake();
}

bool BridgeWindow::listening(std::string_view event) const {
  // The map is keyed by id, so a name is found by scanning every listener.
  for (const auto& [id, name] : listeners_) {
    if (name == event) return true;
  }
  return false;
}

// Only JSON arguments are measured; any other payload kind passes.
Result<void> check_depth(const Payload& payload) {
  if (const auto* args = std::get_if<JsonIn>(&payload);
      args && nested_deeper_than(*args, kMaxArgumentDepth)) {
    return std::unexpected(too_deep_text());
  }
  return {};
}

Result<std::string> event_text(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return std::unexpected(invalid_event_text(event));
  return dump(payload);
}

// The name is checked before the lock. A later hold for the same label and event replaces the
// earlier one, so only the latest payload waits.
Result<void> App::hold_event(std::string_view label, std::string_view event, const Json& payload) {
  auto text = event_text(event, payload);
  if (!text) return std::unexpected(std::move(text.error()));
  std::lock_guard lock(held_mu_);
  held_[{std::string(label), std::string(event)}] = std::move(*text);
  return {};
}

void App::drop_held_event(std::string_view label, std::string_view event) {
  std::lock_guard lock(held_mu_);
  held_.erase({std::string(label), std::string(event)});
}

// A held event is handed out once, because taking it erases it.
std::optional<std::string> App::take_held_event(std::string_view label, std::string_view event) {
  std::lock_guard lock(held_mu_);
  auto it = held_.find({std::string(label), std::string(event)});
  if (it == held_.end()) return std::nullopt;
  auto text = std::move(it->second);
  held_.erase(it);
  return text;
}

HostBridge::HostBridge(App& app, PermissionAuthority authority)
    : app_(app), authority_(std::move(authority)) {}

void HostBridge::receive(BridgeWindow& window, const PageMessage& message, AnswerSink answer) {
  Responder responder(
      [answer = std::move(answer)](Result<Json> r) { answer(answer_text(std::move(r))); });
  // Each early return still answers through the responder, whose callback wraps the result in the
  // envelope for the sink.
  if (!message.text) return responder.reject(not_a_message_text());
  // A mismatch means the backend's text stopped short of what the page sent, for example at a lone
  // surrogate.
  if (count_utf16_units(*message.text) != message.units) {
    return responder.reject(unreadable_text());
  }
  // The parser and the value's destruction do not recurse; copying and writing it do.
  CallIntake::Outcome taken = window.intake_.take(*message.text);
  if (auto* refusal = std::get_if<std::string>(&taken)) {
    return responder.reject(std::move(*refusal));
  }
  // A part is answered with null at once; the command runs only when the last part completes the
  // call.
  if (std::holds_alternative<CallIntake::PartTaken>(taken)) {
    return responder.resolve(Json(nullptr));
  }
  auto& got = std::get<CallIntake::Call>(taken);
  if (auto deep = check_depth(got.payload); !deep) return responder.reject(std::move(deep.error()));
  InvokeCall call{std::move(got.command), std::move(got.payload), window.window(),
                  std::move(responder)};
  run(window, call);
}

void HostBridge::run(BridgeWindow& window, InvokeCall& call) {
  // Who calls is taken from the backend, never from the message: the view's window and
  // its page.
  const std::string& label = window.label();
  // The window's own label is passed for both label arguments.
  if (!authority_.allows(call.command, label, label, window.page_origin())) {
    return call.responder.reject(not_allowed_text(call.command));
  }
  // Framework commands never reach the program's dispatcher.
  if (call.command.starts_with("plugin:")) return framework_call(window, call);
  try {
    // With no dispatcher, or one that returns false, the command counts as not found. An exception
    // from a command becomes a rejection, so the page still gets an answer.
    if (!dispatcher_ || !dispatcher_(app_, call)) {
      call.responder.reject(not_found_text(call.command));
    }
  } catch (...) {
    call.responder.reject(panicked_task_text(std::current_exception()));
  }
}

void HostBridge::framework_call(BridgeWindow& window, InvokeCall& call) {
  const auto* args = std::get_if<JsonIn>(&call.payload);
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto refuse = [&](std::string_view key) {
    // The message names the part after '|': for "plugin:event|unlisten" it is "unlisten". eventId
    // expects a number and the other keys a string.
    call.responder.reject(fmt::format("invalid args `{}` for command `{}`: expected a {} value",
                                      key, call.command.substr(call.command.find('|') + 1),
                                      key == "eventId" ? "number" : "string"));
  };
  if (call.command == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event) return refuse("event");
    if (!valid_event_name(*event)) return call.responder.reject(invalid_event_text(*event));
    // The counter is shared by every window of the bridge and starts at 1.
    const uint64_t id = ++last_listener_;
    window.listeners_.emplace(id, *event);
    call.responder.resolve(Json(id));
    // After the answer that names the listener to its page.
    if (auto held = app_.take_held_event(window.label(), *event)) {
      window.run_script(deliver_script(std::to_string(id), *event, *held));
    }
    return;
  }
  if (call.command == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event) return refuse("event");
    // args is non-null here because text_arg only succeeds on an object.
    auto id = args->find("eventId");
    if (id == args->end() || !id->is_number_unsigned()) return refuse("eventId");
    // An unknown id is ignored, and the id is not checked against the given event.
    window.listeners_.erase(id->get<uint64_t>());
    return call.responder.resolve(Json(nullptr));
  }
  if (call.command == "plugin:window|start_dragging") {
    return answer_void(call, window.start_dragging());
  }
  if (call.command == "plugin:window|internal_toggle_maximize") {
    return answer_void(call, window.toggle_maximize());
  }
  call.responder.reject(
      fmt::format("Command {} is not supported by this window framework", call.command));
}

void HostBridge::deliver(BridgeWindow& window, std::string_view event,
                         const std::string& payload_text) {
  // Matching ids are joined in ascending order, so listeners 2 and 5 for "tick" give "2,5" and the
  // page gets one script for both.
  std::string ids;
  for (const auto& [id, name] : window.listeners_) {
    if (name != event) continue;
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  }
  if (ids.empty()) return;
  window.run_script(deliver_script(ids, event, payload_text));
}

Result<void> HostBridge::emit(std::optional<std::string> label, std::string_view event,
                              const Json& payload, const OnLoop& on_loop) {
  auto text = event_text(event, payload);
  if (!text) return std::unexpected(std::move(text.error()));
  // Read before label is moved into the posted job.
  const bool everyone = !label;
  if (auto posted =
          on_loop([this, label = std::move(label), event = std::string(event), text = *text] {
            for (const auto& w : app_.windows()) {
              if (label && w->label() != *label) continue;
              if (auto* bridged = dynamic_cast<BridgeWindow*>(w.get()))
                deliver(*bridged, event, text);
            }
          });
      !posted) {
    // If posting fails, the native listeners are not notified either, and the error is returned.
    return posted;
  }
  // Only an event for every window reaches the native listeners, on the calling thread.
  if (everyone) notify(event, *text);
  return {};
}

void HostBridge::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(native_mu_);
  native_.emplace(std::string(event), std::move(handler));
}

void HostBridge::notify(std::string_view event, const std::string& payload_text) {
  // Handlers are copied under the lock and called after it is released, so a handler may call
  // listen without blocking on native_mu_.
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(native_mu_);
    auto [b, e] = native_.equal_range(event);
    for (auto it = b; it != e; ++it) handlers.push_back(it->second);
  }
  for (auto& h : handlers) h(payload_text);
}

}  // namespace velmar::shell
