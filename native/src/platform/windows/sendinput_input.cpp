// Synthetic input through SendInput. Pointer moves are absolute over the whole virtual
// desktop; a character key is looked up in the keyboard layout of the foreground window's
// thread, and typed as a Unicode event when that layout has no key for it.

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "platform/input.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

using Step = std::expected<void, std::string>;

constexpr int kWheelStep = 120;  // WHEEL_DELTA

Step send(std::vector<INPUT>& events) {
  if (events.empty()) return {};
  const UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  if (sent != events.size()) {
    return std::unexpected(
        input_failed_text("not all input events were sent. they may have been blocked by UIPI"));
  }
  return {};
}

INPUT mouse_event(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

// Keys whose scan code carries the extended prefix: without the flag, the arrows and
// their block arrive as the number pad's keys.
bool is_extended(WORD vk) {
  switch (vk) {
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_INSERT:
    case VK_DELETE:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_RCONTROL:
    case VK_RMENU:
    case VK_DIVIDE:
    case VK_NUMLOCK:
      return true;
    default:
      return false;
  }
}

INPUT vk_event(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

INPUT unicode_event(wchar_t unit, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

std::wstring utf16_units(char32_t c) {
  if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  return {static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
          static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
}

// A key as the layout types it: the virtual key with the modifiers to hold, or none
// when the character has no key there.
struct LayoutKey {
  std::vector<WORD> modifiers;
  WORD vk = 0;
};

std::optional<LayoutKey> layout_key(char32_t c) {
  if (c >= 0x10000) return std::nullopt;
  const HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
  const SHORT scan = VkKeyScanExW(static_cast<wchar_t>(c), layout);
  if (scan == -1) return std::nullopt;
  const BYTE vk = LOBYTE(scan);
  const BYTE shift = HIBYTE(scan);
  // Hankaku and the other layout-specific states have no key we can hold.
  if (vk == 0xFF || (shift & ~0x07) != 0) return std::nullopt;
  LayoutKey key;
  if (shift & 1) key.modifiers.push_back(VK_SHIFT);
  if (shift & 2) key.modifiers.push_back(VK_CONTROL);
  if (shift & 4) key.modifiers.push_back(VK_MENU);
  key.vk = vk;
  return key;
}

class SendInputConnection final : public InputConnection {
 public:
  ~SendInputConnection() override {
    std::vector<INPUT> up;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      up.push_back(it->unicode ? unicode_event(it->code, true) : vk_event(it->code, true));
    }
    (void)send(up);
  }

  std::expected<PointerPosition, std::string> move_to(int32_t x, int32_t y) override {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0)
      return std::unexpected(input_failed_text("the desktop has no size"));
    std::vector<INPUT> events{
        mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
                    normalized(int64_t{x} - left, width), normalized(int64_t{y} - top, height))};
    if (auto r = send(events); !r) return std::unexpected(r.error());
    // The normalised point cannot leave the virtual desktop: it stops at its edge.
    const auto edge = [](int64_t v, int from, int size) {
      return static_cast<int32_t>(std::clamp<int64_t>(v, from, int64_t{from} + size - 1));
    };
    return PointerPosition{edge(x, left, width), edge(y, top, height)};
  }

  Step button(MouseButton b, KeyMotion motion) override {
    const DWORD down = b == MouseButton::left ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN;
    const DWORD up = b == MouseButton::left ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP;
    std::vector<INPUT> events;
    if (motion != KeyMotion::release) events.push_back(mouse_event(down));
    if (motion != KeyMotion::press) events.push_back(mouse_event(up));
    return send(events);
  }

  Step scroll(int32_t steps, ScrollAxis axis) override {
    // Vertical: a positive count scrolls down, which is a negative wheel delta.
    const int64_t delta = int64_t{steps} * kWheelStep * (axis == ScrollAxis::vertical ? -1 : 1);
    const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(delta, INT32_MIN, INT32_MAX));
    std::vector<INPUT> events{
        mouse_event(axis == ScrollAxis::vertical ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL, 0, 0,
                    static_cast<DWORD>(clamped))};
    return send(events);
  }

  Step key(const InputKey& key, KeyMotion motion) override {
    if (key.kind != InputKey::Kind::character) {
      if (key.code == 0 || key.code > 0xFE) {
        return std::unexpected(invalid_input_text("the virtual key is out of range"));
      }
      return press_keys({}, {static_cast<WORD>(key.code), false}, motion);
    }
    const auto c = static_cast<char32_t>(key.code);
    if (auto k = layout_key(c)) return press_keys(k->modifiers, {k->vk, false}, motion);
    // No key in the layout: the character itself, as Unicode events.
    const std::wstring units = utf16_units(c);
    std::vector<INPUT> events;
    if (motion != KeyMotion::release) {
      for (wchar_t u : units) events.push_back(unicode_event(u, false));
    }
    if (motion != KeyMotion::press) {
      for (wchar_t u : units) events.push_back(unicode_event(u, true));
    }
    auto sent = send(events);
    if (sent) {
      for (wchar_t u : units) note(Held{u, true}, motion);
    }
    return sent;
  }

  Step text(std::string_view utf8) override {
    if (utf8.find('\0') != std::string_view::npos) return std::unexpected(null_byte_text());
    size_t i = 0;
    while (i < utf8.size()) {
      const auto c = decode_utf8(utf8, i);
      if (!c) return std::unexpected(invalid_input_text("the text is not valid UTF-8"));
      std::vector<INPUT> events;
      if (*c == U'\t' || *c == U'\n') {
        const WORD vk = *c == U'\t' ? VK_TAB : VK_RETURN;
        events = {vk_event(vk, false), vk_event(vk, true)};
      } else {
        const std::wstring units = utf16_units(*c);
        for (wchar_t u : units) events.push_back(unicode_event(u, false));
        for (wchar_t u : units) events.push_back(unicode_event(u, true));
      }
      if (auto sent = send(events); !sent) return sent;
    }
    return {};
  }

 private:
  struct Held {
    WORD code = 0;
    bool unicode = false;
    bool operator==(const Held&) const = default;
  };

  // 0 … 65535 over the desktop's width: the system takes (n × width) / 65536, so the
  // smallest n that lands on the pixel is its rounded-up share.
  static LONG normalized(int64_t offset, int size) {
    const int64_t n = (offset * 65536 + size - 1) / size;
    return static_cast<LONG>(std::clamp<int64_t>(n, 0, 65535));
  }

  Step press_keys(const std::vector<WORD>& modifiers, Held main, KeyMotion motion) {
    std::vector<INPUT> events;
    if (motion != KeyMotion::release) {
      for (WORD m : modifiers) events.push_back(vk_event(m, false));
      events.push_back(vk_event(main.code, false));
    }
    if (motion != KeyMotion::press) {
      events.push_back(vk_event(main.code, true));
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        events.push_back(vk_event(*it, true));
      }
    }
    auto sent = send(events);
    if (sent) {
      for (WORD m : modifiers) note(Held{m, false}, motion);
      note(main, motion);
    }
    return sent;
  }

  void note(Held key, KeyMotion motion) {
    if (motion == KeyMotion::press) {
      if (std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(key);
    } else {
      std::erase(held_, key);
    }
  }

  std::vector<Held> held_;  // pressed and not yet released, in order
};

class SendInputDevice final : public InputDevice {
 public:
  std::expected<std::unique_ptr<InputConnection>, std::string> open() override {
    return std::make_unique<SendInputConnection>();
  }
};

}  // namespace

std::shared_ptr<InputDevice> make_sendinput_input() {
  return std::make_shared<SendInputDevice>();
}

}  // namespace velmar
