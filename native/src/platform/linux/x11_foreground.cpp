// The foreground window through EWMH on a connection of this object's own; without a
// window manager, the window holding the input focus.

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foreground.hpp"
#include "platform/linux/utf8_text.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar {

namespace {

// The executable path as the Windows program reads it: 1024 UTF-16 units with the
// terminating zero.
constexpr size_t kPathUnits = 1024;
constexpr size_t kTitleUnits = 511;

class X11Foreground : public Foreground {
 public:
  std::optional<NativeWindowHandle> foreground_window() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    auto* c = display_->conn.get();
    if (auto active = property(display_->root(), atoms_.net_active_window, XCB_ATOM_WINDOW)) {
      if (active->size() < 4) return std::nullopt;
      const xcb_window_t w = word(*active);
      if (w == XCB_WINDOW_NONE) return std::nullopt;
      return w;
    }
    // No window manager: the focus window, walked up to its top-level window.
    x11::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus) return std::nullopt;
    xcb_window_t w = focus->focus;
    if (w == XCB_WINDOW_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == display_->root()) {
      return std::nullopt;
    }
    for (int depth = 0; depth < 64; ++depth) {
      x11::Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return w;
      w = tree->parent;
    }
    return std::nullopt;
  }

  bool set_foreground_window(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect() || window > UINT32_MAX) return false;
    auto* c = display_->conn.get();
    const auto w = static_cast<xcb_window_t>(window);
    x11::Reply<xcb_get_window_attributes_reply_t> exists(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!exists) return false;
    if (window_manager_active()) {
      // Source 2 (a pager): the window manager honours it without focus-stealing rules.
      xcb_client_message_event_t ev = {};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = w;
      ev.type = atoms_.net_active_window;
      ev.data.data32[0] = 2;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      x11::Reply<xcb_generic_error_t> err(xcb_request_check(
          c, xcb_send_event_checked(
                 c, 0, display_->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev))));
      return !err;
    }
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_map_window(c, w);
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    x11::Reply<xcb_generic_error_t> err(xcb_request_check(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME)));
    return !err;
  }

  std::string executable_name(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect() || window > UINT32_MAX) return {};
    auto pid = property(static_cast<xcb_window_t>(window), atoms_.net_wm_pid, XCB_ATOM_CARDINAL);
    if (!pid || pid->size() < 4) return {};
    const uint32_t id = word(*pid);
    if (id == 0) return {};
    std::string path(PATH_MAX, '\0');
    const ssize_t n =
        readlink(("/proc/" + std::to_string(id) + "/exe").c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
    path.resize(static_cast<size_t>(n));
    path = text::valid_utf8(path);
    if (text::utf16_length(path) + 1 > kPathUnits) return {};
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  std::string title(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect() || window > UINT32_MAX) return {};
    const auto w = static_cast<xcb_window_t>(window);
    std::string text;
    if (auto name = property(w, atoms_.net_wm_name, atoms_.utf8_string)) {
      text = text::valid_utf8(*name);
    } else if (auto legacy = property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, &legacy_type_)) {
      text = legacy_type_ == XCB_ATOM_STRING ? latin1_to_utf8(*legacy) : text::valid_utf8(*legacy);
    }
    return text::cut_utf16(text, kTitleUnits);
  }

 private:
  struct Atoms {
    xcb_atom_t net_active_window = 0, net_wm_pid = 0, net_wm_name = 0, utf8_string = 0,
               net_supporting_wm_check = 0;
  };

  bool connect() {
    if (display_ && !display_->broken()) return true;
    display_.reset();
    auto d = x11::Display::open();
    if (!d) return false;
    display_ = std::move(d);
    auto* c = display_->conn.get();
    atoms_.net_active_window = x11::intern(c, "_NET_ACTIVE_WINDOW");
    atoms_.net_wm_pid = x11::intern(c, "_NET_WM_PID");
    atoms_.net_wm_name = x11::intern(c, "_NET_WM_NAME");
    atoms_.utf8_string = x11::intern(c, "UTF8_STRING");
    atoms_.net_supporting_wm_check = x11::intern(c, "_NET_SUPPORTING_WM_CHECK");
    return true;
  }

  // A property's bytes (up to 64 KiB); nothing when the window or the property is missing.
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                                      xcb_atom_t* actual_type = nullptr) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    auto* c = display_->conn.get();
    x11::Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 16384), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    if (type != XCB_ATOM_ANY && r->type != type) return std::nullopt;
    if (actual_type) *actual_type = r->type;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, static_cast<size_t>(xcb_get_property_value_length(r.get())));
  }

  static uint32_t word(const std::string& bytes) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    return v;
  }

  // A window manager that keeps _NET_SUPPORTING_WM_CHECK pointing at a live window.
  bool window_manager_active() {
    auto check = property(display_->root(), atoms_.net_supporting_wm_check, XCB_ATOM_WINDOW);
    if (!check || check->size() < 4) return false;
    auto* c = display_->conn.get();
    x11::Reply<xcb_get_window_attributes_reply_t> alive(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, word(*check)), nullptr));
    return alive != nullptr;
  }

  static std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return out;
  }

  std::mutex mu_;
  std::optional<x11::Display> display_;
  Atoms atoms_;
  xcb_atom_t legacy_type_ = XCB_ATOM_NONE;
};

}  // namespace

std::shared_ptr<Foreground> make_x11_foreground() {
  return std::make_shared<X11Foreground>();
}

}  // namespace velmar
