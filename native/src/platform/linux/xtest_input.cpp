// Synthetic input through XTest, one X connection per opened connection.
//
// Characters are typed with the key that produces them in the current group when there
// is one (with Shift if that is its level); otherwise a spare (empty) keycode is bound to
// the character on both levels and pressed. A client reads the keymap again when it
// handles the change, which may be well after the press was sent: a binding restored too
// early loses the character. So bindings live in a pool of the device, shared by its
// connections: one keycode changed per call (never a range), rotated oldest first, reused
// while bound, and emptied again by the pool's own thread once unused for a while. Few
// changes matter too: each costs every client (the window manager most) a keymap reload.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/own_escapes.hpp"

namespace velmar {

namespace {

using Step = std::expected<void, std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A bound spare pressed this recently is not bound to another character yet...
constexpr auto kSpareSettle = std::chrono::milliseconds(50);
// ...and is emptied again after this long without use.
constexpr auto kSpareRestore = std::chrono::milliseconds(500);
// The pause after the first press of a freshly bound spare, so clients keep up.
constexpr auto kFreshBindingPace = std::chrono::milliseconds(5);
// The longest wait for the pointer to come to rest after a move, and the pace of looking.
constexpr auto kRestWait = std::chrono::milliseconds(500);
constexpr auto kRestPoll = std::chrono::milliseconds(1);

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
struct XFreer {
  void operator()(void* p) const { XFree(p); }
};
struct KeyboardFreer {
  void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFreer>;

std::optional<KeySym> keysym_for_vk(uint32_t vk_code) {
  if (vk_code >= 0x30 && vk_code <= 0x39) return XK_0 + (vk_code - 0x30);
  if (vk_code >= 0x41 && vk_code <= 0x5A) return XK_a + (vk_code - 0x41);
  if (vk_code >= vk::F1 && vk_code <= vk::F12) return XK_F1 + (vk_code - vk::F1);
  switch (vk_code) {
    case vk::BACK:
      return XK_BackSpace;
    case vk::TAB:
      return XK_Tab;
    case vk::RETURN:
      return XK_Return;
    case vk::SHIFT:
      return XK_Shift_L;
    case vk::CONTROL:
      return XK_Control_L;
    case vk::MENU:
      return XK_Alt_L;
    case vk::ESCAPE:
      return XK_Escape;
    case vk::SPACE:
      return XK_space;
    case vk::PRIOR:
      return XK_Prior;
    case vk::NEXT:
      return XK_Next;
    case vk::END:
      return XK_End;
    case vk::HOME:
      return XK_Home;
    case vk::LEFT:
      return XK_Left;
    case vk::UP:
      return XK_Up;
    case vk::RIGHT:
      return XK_Right;
    case vk::DOWN:
      return XK_Down;
    case vk::DELETE_:
      return XK_Delete;
    case vk::LWIN:
      return XK_Super_L;
    default:
      return std::nullopt;
  }
}

KeySym keysym_for_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

// The character a keysym of the keymap types, for Latin-1 and Unicode keysyms.
std::optional<char32_t> char_for_keysym(KeySym ks) {
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) return static_cast<char32_t>(ks - 0x01000000);
  return std::nullopt;
}

// Decodes valid UTF-8 (the text comes from parsed JSON).
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// The spare keycodes of the desktop and their bindings. Any thread; callers pass their
// own X connection for the changes they cause; the pool's thread empties unused ones.
class SparePool {
 public:
  ~SparePool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Finds the spare keycodes once (keycodes without any keysym).
  void discover(Display* dpy) {
    std::lock_guard lock(mu_);
    if (discovered_) return;
    discovered_ = true;
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy, &lo, &hi);
    const int count = hi - lo + 1;
    std::unique_ptr<KeySym, XFreer> syms(XGetKeyboardMapping(dpy, lo, count, &per));
    if (!syms) return;
    // The lowest keycode is left alone: some clients treat it specially.
    for (int i = 1; i < count; ++i) {
      const KeySym* row = syms.get() + static_cast<ptrdiff_t>(i) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back({static_cast<KeyCode>(lo + i)});
      }
    }
  }

  bool owns(KeyCode code) {
    std::lock_guard lock(mu_);
    return find_code(code) != nullptr;
  }

  // The spare bound to `ks`, its use noted; or 0.
  KeyCode find(KeySym ks) {
    std::lock_guard lock(mu_);
    for (auto& s : spares_) {
      if (s.bound == ks) {
        s.last_use = std::chrono::steady_clock::now();
        return s.code;
      }
    }
    return 0;
  }

  // Binds a spare to `ks` on both levels through `dpy`; the least recently used one when
  // none is free.
  std::expected<KeyCode, std::string> bind(Display* dpy, KeySym ks) {
    std::unique_lock lock(mu_);
    Spare* pick = nullptr;
    for (auto& s : spares_) {
      if (s.held) continue;
      const bool free = s.bound == NoSymbol;
      const bool pick_free = pick && pick->bound == NoSymbol;
      if (!pick || (free && !pick_free) || (free == pick_free && s.last_use < pick->last_use)) {
        pick = &s;
      }
    }
    if (!pick) return std::unexpected(input_failed_text("no free key code for the character"));
    if (pick->bound != NoSymbol) {
      const auto ready = pick->last_use + kSpareSettle;
      if (std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
    }
    set_mapping(dpy, pick->code, ks);
    pick->bound = ks;
    pick->last_use = std::chrono::steady_clock::now();
    if (!thread_.joinable()) thread_ = std::thread([this] { restorer(); });
    cv_.notify_all();
    return pick->code;
  }

  void touch(KeyCode code) {
    std::lock_guard lock(mu_);
    if (auto* s = find_code(code)) s->last_use = std::chrono::steady_clock::now();
  }
  // A spare held down by a connection keeps its binding until let go.
  void hold(KeyCode code, int change) {
    {
      std::lock_guard lock(mu_);
      if (auto* s = find_code(code)) {
        s->held = std::max(0, s->held + change);
        s->last_use = std::chrono::steady_clock::now();
      }
    }
    cv_.notify_all();
  }

 private:
  struct Spare {
    KeyCode code;
    KeySym bound = NoSymbol;
    SteadyTime last_use{};
    int held = 0;
  };

  Spare* find_code(KeyCode code) {
    for (auto& s : spares_) {
      if (s.code == code) return &s;
    }
    return nullptr;
  }

  static void set_mapping(Display* dpy, KeyCode code, KeySym ks) {
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, code, 2, both, 1);
    XSync(dpy, False);
  }

  // Empties the spares unused for kSpareRestore; at the end, every one (after the settle
  // time of its last press).
  void restorer() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<SteadyTime> next;
      const auto now = std::chrono::steady_clock::now();
      for (auto& s : spares_) {
        if (s.bound == NoSymbol || s.held) continue;
        const auto due = s.last_use + (stopping_ ? kSpareSettle : kSpareRestore);
        if (due <= now) {
          if (!own_) own_.reset(XOpenDisplay(nullptr));
          if (!own_) continue;
          set_mapping(own_.get(), s.code, NoSymbol);
          s.bound = NoSymbol;
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (stopping_ && !next) return;
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool discovered_ = false;
  std::vector<Spare> spares_;
  DisplayPtr own_;  // the restorer's connection
  std::thread thread_;
};

class XTestConnection final : public InputConnection {
 public:
  XTestConnection(DisplayPtr dpy, std::shared_ptr<SparePool> spares,
                  std::shared_ptr<OwnEscapes> own)
      : dpy_(std::move(dpy)), spares_(std::move(spares)), own_(std::move(own)) {
    XDisplayKeycodes(d(), &min_code_, &max_code_);
    spares_->discover(d());
  }

  ~XTestConnection() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      XTestFakeKeyEvent(d(), *it, False, CurrentTime);
    }
    XSync(d(), False);
    for (KeyCode code : held_) spares_->hold(code, -1);
  }

  std::expected<PointerPosition, std::string> move_to(int32_t x, int32_t y) override {
    // The protocol carries 16-bit coordinates: keep far points at the edge, not wrapped.
    const auto clamp16 = [](int32_t v) { return std::clamp<int32_t>(v, -32768, 32767); };
    const PointerPosition before = pointer();
    XTestFakeMotionEvent(d(), -1, clamp16(x), clamp16(y), CurrentTime);
    // The server moves the pointer as it takes the request, keeping it on its screen,
    // unless a grab holds the pointer frozen (a window manager does so between a press on
    // a window and its replay): the move then waits in the server's queue, and a reading
    // shows the old place. So look until the pointer is where it was sent, or stopped at
    // the screen's edge, or has at least left its old place; for a while only.
    const int right = DisplayWidth(d(), DefaultScreen(d())) - 1;
    const int bottom = DisplayHeight(d(), DefaultScreen(d())) - 1;
    const PointerPosition kept{std::clamp(x, 0, std::max(right, 0)),
                               std::clamp(y, 0, std::max(bottom, 0))};
    const auto deadline = std::chrono::steady_clock::now() + kRestWait;
    for (;;) {
      const PointerPosition at = pointer();
      if (at == kept || at != before || std::chrono::steady_clock::now() >= deadline) return at;
      std::this_thread::sleep_for(kRestPoll);
    }
  }

  Step button(MouseButton button, KeyMotion motion) override {
    const unsigned b = button == MouseButton::left ? 1 : 3;
    if (motion != KeyMotion::release) XTestFakeButtonEvent(d(), b, True, CurrentTime);
    if (motion != KeyMotion::press) XTestFakeButtonEvent(d(), b, False, CurrentTime);
    return sync();
  }

  Step scroll(int32_t steps, ScrollAxis axis) override {
    const unsigned b = axis == ScrollAxis::vertical ? (steps > 0 ? 5 : 4) : (steps > 0 ? 7 : 6);
    const int64_t n = steps < 0 ? -static_cast<int64_t>(steps) : steps;
    for (int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(d(), b, True, CurrentTime);
      XTestFakeButtonEvent(d(), b, False, CurrentTime);
    }
    return sync();
  }

  Step key(const InputKey& key, KeyMotion motion) override {
    std::expected<KeyCode, std::string> code = std::unexpected(std::string());
    if (key.kind == InputKey::Kind::character) {
      code = code_for_char(key.code);
    } else {
      const auto ks = keysym_for_vk(key.code);
      if (!ks) {
        return std::unexpected(
            input_failed_text(fmt::format("the virtual key 0x{:02X} has no key here", key.code)));
      }
      code = code_for_keysym(*ks);
    }
    if (!code) return std::unexpected(code.error());
    if (motion == KeyMotion::press) {
      spares_->hold(*code, +1);
      held_.push_back(*code);
    }
    if (motion != KeyMotion::release && own_ && makes_escape(*code)) own_->sent();
    if (motion != KeyMotion::release) XTestFakeKeyEvent(d(), *code, True, CurrentTime);
    if (motion != KeyMotion::press) XTestFakeKeyEvent(d(), *code, False, CurrentTime);
    auto r = sync();
    if (motion == KeyMotion::release) {
      auto it = std::find(held_.rbegin(), held_.rend(), *code);
      if (it != held_.rend()) {
        held_.erase(std::next(it).base());
        spares_->hold(*code, -1);
      }
    }
    spares_->touch(*code);
    return r;
  }

  Step text(std::string_view utf8) override {
    if (utf8.find('\0') != std::string_view::npos) return std::unexpected(null_byte_text());
    for (char32_t c : decode_utf8(utf8)) {
      if (c == U'\t' || c == U'\n') {
        auto code = code_for_keysym(c == U'\t' ? XK_Tab : XK_Return);
        if (!code) return std::unexpected(code.error());
        tap(*code, false);
        continue;
      }
      const KeySym ks = keysym_for_char(c);
      if (KeyCode bound = spares_->find(ks)) {
        tap(bound, false);
        continue;
      }
      if (type_from_layout(c)) continue;
      auto spare = spares_->bind(d(), ks);
      if (!spare) return std::unexpected(spare.error());
      tap(*spare, false);
      XSync(d(), False);
      std::this_thread::sleep_for(kFreshBindingPace);
      spares_->touch(*spare);
    }
    return sync();
  }

 private:
  struct LayoutKey {
    KeyCode code;
    bool shift;
  };

  Display* d() const { return dpy_.get(); }

  PointerPosition pointer() {
    Window root, child;
    int root_x = 0, root_y = 0, win_x, win_y;
    unsigned mask;
    XQueryPointer(d(), DefaultRootWindow(d()), &root, &child, &root_x, &root_y, &win_x, &win_y,
                  &mask);
    return {root_x, root_y};
  }

  // Whether the key produces Escape at any level of the keymap, as the key state counts it.
  bool makes_escape(KeyCode code) {
    int per = 0;
    std::unique_ptr<KeySym, XFreer> syms(XGetKeyboardMapping(d(), code, 1, &per));
    return syms && std::find(syms.get(), syms.get() + per, XK_Escape) != syms.get() + per;
  }

  Step sync() {
    XSync(d(), False);
    return {};
  }

  void tap(KeyCode code, bool shift) {
    if (shift) XTestFakeKeyEvent(d(), shift_code(), True, CurrentTime);
    XTestFakeKeyEvent(d(), code, True, CurrentTime);
    XTestFakeKeyEvent(d(), code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d(), shift_code(), False, CurrentTime);
  }

  KeyCode shift_code() {
    if (!shift_) shift_ = XKeysymToKeycode(d(), XK_Shift_L);
    return shift_;
  }

  // The key of a keysym anywhere on the keymap (the spares aside), else a spare bound to it.
  std::expected<KeyCode, std::string> code_for_keysym(KeySym ks) {
    if (KeyCode bound = spares_->find(ks)) return bound;
    if (KeyCode code = XKeysymToKeycode(d(), ks); code && !spares_->owns(code)) return code;
    return spares_->bind(d(), ks);
  }

  // A character key for a combination: the layout's key when it types the character
  // without Shift, else a spare bound to it.
  std::expected<KeyCode, std::string> code_for_char(char32_t c) {
    // Control characters are keys of their own.
    switch (c) {
      case U'\b':
        return code_for_keysym(XK_BackSpace);
      case U'\t':
        return code_for_keysym(XK_Tab);
      case U'\n':
      case U'\r':
        return code_for_keysym(XK_Return);
      case 0x1B:
        return code_for_keysym(XK_Escape);
      case 0x7F:
        return code_for_keysym(XK_Delete);
      default:
        break;
    }
    const auto ks = keysym_for_char(c);
    if (KeyCode bound = spares_->find(ks)) return bound;
    load_layout();
    if (auto it = layout_.find(c); it != layout_.end() && !it->second.shift) {
      return it->second.code;
    }
    return spares_->bind(d(), ks);
  }

  // Types `c` with the layout's key if there is one; answers whether it did.
  bool type_from_layout(char32_t c) {
    load_layout();
    auto it = layout_.find(c);
    if (it == layout_.end()) return false;
    if (it->second.shift && !shift_code()) return false;
    tap(it->second.code, it->second.shift);
    return true;
  }

  // The characters of the current group, each with its key and whether Shift is needed
  // under the modifiers locked now. The spares are not part of the layout.
  void load_layout() {
    if (layout_loaded_) return;
    layout_loaded_ = true;
    KeyboardPtr xkb(XkbGetMap(d(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb) return;
    XkbStateRec state{};
    XkbGetState(d(), XkbUseCoreKbd, &state);
    const unsigned locked = state.locked_mods | state.latched_mods;
    for (int code = min_code_; code <= max_code_; ++code) {
      const int groups = XkbKeyNumGroups(xkb.get(), code);
      if (groups == 0 || spares_->owns(static_cast<KeyCode>(code))) continue;
      const int group = state.group % groups;
      const XkbKeyTypePtr type = XkbKeyKeyType(xkb.get(), code, group);
      const int width = XkbKeyGroupWidth(xkb.get(), code, group);
      const auto level_for = [&](unsigned mods) {
        mods &= type->mods.mask;
        for (int i = 0; i < type->map_count; ++i) {
          const auto& e = type->map[i];
          if (e.active && e.mods.mask == mods) return static_cast<int>(e.level);
        }
        return 0;
      };
      const int plain = level_for(locked);
      const int shifted = level_for(locked | ShiftMask);
      for (int pass = 0; pass < 2; ++pass) {
        const int level = pass == 0 ? plain : shifted;
        if (level >= width) continue;
        const KeySym ks = XkbKeySymEntry(xkb.get(), code, level, group);
        if (ks >= XK_KP_Space && ks <= XK_KP_9) continue;  // depends on Num Lock
        const auto c = char_for_keysym(ks);
        if (!c) continue;
        const LayoutKey key{static_cast<KeyCode>(code), pass == 1};
        auto [it, fresh] = layout_.emplace(*c, key);
        if (!fresh && it->second.shift && !key.shift) it->second = key;
      }
    }
  }

  DisplayPtr dpy_;
  std::shared_ptr<SparePool> spares_;
  std::shared_ptr<OwnEscapes> own_;
  int min_code_ = 8;
  int max_code_ = 255;
  KeyCode shift_ = 0;
  std::vector<KeyCode> held_;  // pressed by `key` and not released, in order
  bool layout_loaded_ = false;
  std::map<char32_t, LayoutKey> layout_;
};

class XTestInput final : public InputDevice {
 public:
  explicit XTestInput(std::shared_ptr<OwnEscapes> own) : own_(std::move(own)) {}

  std::expected<std::unique_ptr<InputConnection>, std::string> open() override {
    DisplayPtr dpy(XOpenDisplay(nullptr));
    if (!dpy) return std::unexpected(input_failed_text("cannot open the X display"));
    int event, error, major, minor;
    if (!XTestQueryExtension(dpy.get(), &event, &error, &major, &minor)) {
      return std::unexpected(input_failed_text("the X server has no XTEST extension"));
    }
    return std::make_unique<XTestConnection>(std::move(dpy), spares_, own_);
  }

 private:
  std::shared_ptr<SparePool> spares_ = std::make_shared<SparePool>();
  std::shared_ptr<OwnEscapes> own_;
};

}  // namespace

std::shared_ptr<InputDevice> make_xtest_input(std::shared_ptr<OwnEscapes> own) {
  return std::make_shared<XTestInput>(std::move(own));
}

}  // namespace velmar
