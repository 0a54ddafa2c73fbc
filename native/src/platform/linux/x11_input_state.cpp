// Key and pointer state over an XCB connection of its own. XCB rather than Xlib: the
// keymap and pointer queries of a sample go out together and cost one round trip
// (each blocking wait for the server is most of the watcher's CPU), and a lost connection
// is an error value instead of the end of the process.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar {

namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;  // XK_Escape

using ConnectionPtr = x11::Connection;
using x11::Reply;

class X11InputState final : public InputState {
 public:
  std::expected<bool, std::string> escape_down() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    Reply<xcb_query_keymap_reply_t> keys(
        xcb_query_keymap_reply(conn_.get(), xcb_query_keymap(conn_.get()), nullptr));
    return escape_in(keys.get());
  }

  std::expected<PointerPosition, std::string> pointer() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), root_), nullptr));
    return position_in(reply.get());
  }

  // Both requests go out together and cost one round trip.
  Sample sample() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return {std::unexpected(r.error()), std::unexpected(r.error())};
    const auto keys_cookie = xcb_query_keymap(conn_.get());
    const auto pointer_cookie = xcb_query_pointer(conn_.get(), root_);
    Reply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(conn_.get(), keys_cookie, nullptr));
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(conn_.get(), pointer_cookie, nullptr));
    auto down = escape_in(keys.get());
    return {std::move(down), position_in(pointer.get())};
  }

 private:
  std::expected<bool, std::string> escape_in(const xcb_query_keymap_reply_t* keys) {
    if (!keys) return lost();
    if (escape_ == 0) return std::unexpected(std::string("the keyboard has no Escape key"));
    return ((keys->keys[escape_ / 8] >> (escape_ % 8)) & 1) != 0;
  }

  std::expected<PointerPosition, std::string> position_in(const xcb_query_pointer_reply_t* p) {
    if (!p) return lost();
    if (!p->same_screen) return std::unexpected(std::string("the pointer is on another screen"));
    return PointerPosition{p->root_x, p->root_y};
  }

  // Opened on first use, on whichever thread samples (the watcher's); again after a loss.
  std::expected<void, std::string> connect() {
    if (conn_) return {};
    int screen_number = 0;
    ConnectionPtr conn(xcb_connect(nullptr, &screen_number));
    if (!conn || xcb_connection_has_error(conn.get())) {
      return std::unexpected(std::string("cannot open the X display"));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::unexpected(std::string("the X display has no such screen"));
    root_ = screens.data->root;
    escape_ = find_keycode(conn.get(), setup, kEscapeKeysym);
    conn_ = std::move(conn);
    return {};
  }

  static xcb_keycode_t find_keycode(xcb_connection_t* c, const xcb_setup_t* setup, uint32_t sym) {
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      for (int i = 0; i < per; ++i) {
        if (syms[k * per + i] == sym) return static_cast<xcb_keycode_t>(setup->min_keycode + k);
      }
    }
    return 0;
  }

  std::unexpected<std::string> lost() {
    conn_.reset();
    return std::unexpected(std::string("the connection to the X display was lost"));
  }

  std::mutex mu_;
  ConnectionPtr conn_;
  xcb_window_t root_ = 0;
  xcb_keycode_t escape_ = 0;
};

}  // namespace

std::shared_ptr<InputState> make_x11_input_state() {
  return std::make_shared<X11InputState>();
}

}  // namespace velmar
