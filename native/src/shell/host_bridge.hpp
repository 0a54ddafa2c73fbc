#pragma once
// The host bridge's native side, the same for every backend: each message a page posts
// comes in with its window, and exactly one answer text goes back for it. Here are the
// calls' parts (call_intake.hpp) and their limits, the depth limit, the grant by window
// label and page origin, the page's listeners and the events they get, the framework's
// own commands, and the form of answers. A backend adapts each of its web views to
// BridgeWindow and hands every message of the page to HostBridge::receive.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/call_intake.hpp"
#include "shell/shell.hpp"

namespace velmar::shell {

// One window's web view as the bridge needs it (loop thread).
class BridgeWindow {
 public:
  virtual ~BridgeWindow() = default;
  virtual const std::string& label() const = 0;
  // The window as the commands see it.
  virtual WindowPtr window() = 0;
  // Where the page the view shows now comes from: the app origin or another one.
  virtual OriginKind page_origin() const = 0;
  // Runs a script in that page; nothing waits for it.
  virtual void run_script(const std::string& script) = 0;
  // The framework's window commands of a drag region.
  virtual Result<void> start_dragging() = 0;
  virtual Result<void> toggle_maximize() = 0;

  // The page is gone (a new document, or the window closed): its listeners and the
  // parts of its calls go with it.
  void page_ended();
  // Whether the page listens for that event now.
  bool listening(std::string_view event) const;

 private:
  friend class HostBridge;
  CallIntake intake_;
  std::map<uint64_t, std::string> listeners_;  // id -> event name
};

// One message a page posted, as the backend read it.
struct PageMessage {
  // Its text in UTF-8; nothing when the page posted something other than a text.
  std::optional<std::string_view> text;
  // Its length in UTF-16 units as the page counts it. WebKit's conversion stops a text at
  // a lone surrogate, so the text then counts fewer and is refused as not valid Unicode;
  // a backend that converts UTF-16 itself stops there too instead of replacing it.
  size_t units = 0;
};

// Gets the answer to one message: the JSON text {"ok": value} or {"err": text}. Called
// exactly once, on any thread: an asynchronous command answers from its task.
using AnswerSink = std::function<void(std::string answer)>;

// A call's arguments nested deeper than kMaxArgumentDepth are refused as they arrive,
// before the grant check: every body and task copies them, and copying recurses.
Result<void> check_depth(const Payload& payload);

// The text an event's payload travels as; an event name the pages could not listen for
// is refused.
Result<std::string> event_text(std::string_view event, const Json& payload);

class HostBridge {
 public:
  HostBridge(App& app, PermissionAuthority authority);

  // Before the first message: the program's commands.
  void set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

  // A message of the page in `window` (loop thread). The caller is the window, never
  // what the message says.
  void receive(BridgeWindow& window, const PageMessage& message, AnswerSink answer);

  // Hands an event to the page's listeners of it, if any (loop thread).
  void deliver(BridgeWindow& window, std::string_view event, const std::string& payload_text);

  // An event to the pages of the windows labelled `label`, or of every window and to the
  // native listeners when there is none. `on_loop` runs the delivery on the loop thread or
  // posts it there; the native listeners run inside the call.
  using OnLoop = std::function<Result<void>(std::function<void()>)>;
  Result<void> emit(std::optional<std::string> label, std::string_view event, const Json& payload,
                    const OnLoop& on_loop);

  // Native listeners of application-wide events (any thread); the handlers run inside
  // notify.
  void listen(std::string_view event, std::function<void(const std::string&)> handler);
  void notify(std::string_view event, const std::string& payload_text);

 private:
  void run(BridgeWindow& window, InvokeCall& call);
  void framework_call(BridgeWindow& window, InvokeCall& call);

  App& app_;
  const PermissionAuthority authority_;
  Dispatcher dispatcher_;
  uint64_t last_listener_ = 0;
  std::mutex native_mu_;
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> native_;
};

}  // namespace velmar::shell
