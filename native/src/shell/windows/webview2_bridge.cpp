// The WebView2 backend's side of the host bridge: page messages in, answers and events
// out. Intake, limits, grants, listeners, the framework's commands and the form of answers
// and events are the backend-neutral host bridge's; this file only carries them.

#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

// SEAM: connected to the shared host bridge when it leaves the GTK backend; until then
// every call is refused, so none is left without its one answer.
void WebView2App::page_message(const std::shared_ptr<WebView2Window>&, std::string, OriginKind,
                               std::function<void(std::string)> answer) {
  answer(R"({"err":"the host bridge is not connected"})");
}

// SEAM: the shared host bridge knows which of the page's listeners take the event.
void WebView2App::deliver(WebView2Window&, std::string_view, const Json&) {}

}  // namespace velmar::shell::windows
