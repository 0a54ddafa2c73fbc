// The WebView2 backend's side of the host bridge: page messages in, answers and events
// out. Intake, limits, grants, listeners, the framework's commands and the form of answers
// and events are the backend-neutral host bridge's; this file only carries them.

#include "platform/windows/wide_text.hpp"
#include "shell/call_intake.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

std::optional<ChannelMessage> read_channel_message(std::wstring_view json) {
  // The id leads, in plain digits, so that even a message that cannot be read is answered.
  if (json.empty() || json[0] != L'"') return std::nullopt;
  size_t colon = 1;
  while (colon < json.size() && json[colon] >= L'0' && json[colon] <= L'9') ++colon;
  if (colon == 1 || colon == json.size() || json[colon] != L':') return std::nullopt;
  ChannelMessage out{win::to_utf8(json.substr(1, colon - 1)), std::unexpected(unreadable_text())};
  const auto utf8 = win::to_utf8_exact(json);
  if (!utf8) return out;
  // An escaped unpaired surrogate fails the parse.
  JsonIn value = JsonIn::parse(*utf8, nullptr, false);
  if (!value.is_string()) return out;
  auto& text = value.get_ref<std::string&>();
  if (text.size() < colon || text[colon - 1] != ':') return out;
  text.erase(0, colon);
  out.text = std::move(text);
  return out;
}

// SEAM: connected to the shared host bridge when it leaves the GTK backend; until then
// every call is refused, so none is left without its one answer.
void WebView2App::page_message(const std::shared_ptr<WebView2Window>&, Result<std::string>,
                               OriginKind, std::function<void(std::string)> answer) {
  answer(R"({"err":"the host bridge is not connected"})");
}

// SEAM: the shared host bridge knows which of the page's listeners take the event.
void WebView2App::deliver(WebView2Window&, std::string_view, const Json&) {}

}  // namespace velmar::shell::windows
