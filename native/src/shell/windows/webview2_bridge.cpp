// The WebView2 backend's side of the host bridge: page messages in, answers and events
// out. Intake, limits, grants, listeners, the framework's commands and the form of answers
// and events are the backend-neutral host bridge's; this file only carries them.

#include "platform/windows/wide_text.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

namespace {

unsigned hex_digit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return 16;
}

// The UTF-16 units of one JSON string literal, its escapes decoded as JSON.parse decodes
// them (an escaped unpaired surrogate stays one unit); none when `json` is not one.
std::optional<std::wstring> string_literal_units(std::wstring_view json) {
  if (json.size() < 2 || json.front() != L'"' || json.back() != L'"') return std::nullopt;
  json = json.substr(1, json.size() - 2);
  std::wstring out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const wchar_t c = json[i];
    if (c == L'"' || c < 0x20) return std::nullopt;
    if (c != L'\\') {
      out += c;
      continue;
    }
    if (++i == json.size()) return std::nullopt;
    constexpr std::wstring_view kEscaped = L"\"\\/bfnrt", kMeant = L"\"\\/\b\f\n\r\t";
    if (const size_t at = kEscaped.find(json[i]); at != std::wstring_view::npos) {
      out += kMeant[at];
      continue;
    }
    if (json[i] != L'u' || json.size() - i < 5) return std::nullopt;
    unsigned unit = 0;
    for (size_t k = 1; k <= 4; ++k) {
      const unsigned d = hex_digit(json[i + k]);
      if (d > 15) return std::nullopt;
      unit = unit * 16 + d;
    }
    out += static_cast<wchar_t>(unit);
    i += 4;
  }
  return out;
}

}  // namespace

std::optional<ChannelMessage> read_channel_message(std::wstring_view json) {
  const auto units = string_literal_units(json);
  if (!units) return std::nullopt;
  // The id leads, in plain digits, so that even a text that cannot be read is answered.
  size_t colon = 0;
  while (colon < units->size() && (*units)[colon] >= L'0' && (*units)[colon] <= L'9') ++colon;
  if (colon == 0 || colon == units->size() || (*units)[colon] != L':') return std::nullopt;
  const std::wstring_view text = std::wstring_view(*units).substr(colon + 1);
  return ChannelMessage{win::to_utf8(units->substr(0, colon)), win::to_utf8_until_unpaired(text),
                        text.size()};
}

void WebView2App::page_message(WebView2Window& window, const PageMessage& message,
                               AnswerSink answer) {
  bridge_.receive(window, message, std::move(answer));
}

}  // namespace velmar::shell::windows
