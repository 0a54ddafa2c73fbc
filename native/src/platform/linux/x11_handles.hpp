#pragma once
// Small owners for X connections and replies.
// XCB answers each request's error to the caller, so a vanished window or a bad
// rectangle is an error value, never a process-wide error handler.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace velmar::x11 {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A connection of our own to $DISPLAY with its default screen; nothing when the display
// cannot be reached.
struct Display {
  Connection conn;
  xcb_screen_t* screen = nullptr;

  static std::optional<Display> open() {
    int preferred = 0;
    Connection c(xcb_connect(nullptr, &preferred));
    if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < preferred && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    return Display{std::move(c), it.data};
  }
  bool broken() const { return xcb_connection_has_error(conn.get()) != 0; }
  xcb_window_t root() const { return screen->root; }
};

inline xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace velmar::x11
