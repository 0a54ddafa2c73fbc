// Key and pointer state over an XCB connection of its own. XCB rather than Xlib: a lost
// connection is an error value instead of the end of the process.
//
// Escape presses come from the server's stream of raw key events (XInput2, on the root
// window), so a tap shorter than the watcher's period, or one made while the watcher's
// thread runs late, is still seen, with the server's time of the press. Escape is every
// keycode that produces it in the current keymap, read again whenever the keymap changes.
// The presses this program's own input sent come from the XTest device too, like every
// client's synthetic input; those noted by the input are left out of the record.

#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <bitset>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/own_escapes.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar {

namespace {

constexpr uint32_t kEscapeKeysym = 0xff1b;  // XK_Escape
// A calibration whose round trip took longer than this is tried again (a few times).
constexpr int64_t kCalibrationSlackNs = 2'000'000;

using ConnectionPtr = x11::Connection;
using x11::Reply;
using Keys = std::bitset<256>;

int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Where the server's millisecond clock stands against ours, taken at one moment.
struct ServerTime {
  xcb_timestamp_t server = 0;
  int64_t mono_ns = 0;
  int64_t wall_ns = 0;

  EscapeChange change(bool down, xcb_timestamp_t t) const {
    // The server's clock wraps after 49 days; the signed difference does not care.
    const int64_t delta_ms = static_cast<int32_t>(t - server);
    const int64_t wall_ms = wall_ns / 1'000'000 + delta_ms;
    return {down, wall_ms < 0 ? 0 : wall_ms, mono_ns + delta_ms * 1'000'000};
  }
};

class X11InputState final : public InputState {
 public:
  explicit X11InputState(std::shared_ptr<OwnEscapes> own) : own_(std::move(own)) {}

  std::expected<bool, std::string> escape_down() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    if (!drain()) return lost();  // a keymap change since the last reading
    Reply<xcb_query_keymap_reply_t> keys(
        xcb_query_keymap_reply(conn_.get(), xcb_query_keymap(conn_.get()), nullptr));
    if (!keys) return lost();
    if (escape_.none()) return std::unexpected(std::string("the keyboard has no Escape key"));
    return (pressed(keys.get()) & escape_).any();
  }

  std::expected<PointerPosition, std::string> pointer() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), root_), nullptr));
    if (!p) return lost();
    if (!p->same_screen) return std::unexpected(std::string("the pointer is on another screen"));
    return PointerPosition{p->root_x, p->root_y};
  }

  bool record_escape(bool on) override {
    std::lock_guard lock(mu_);
    recording_ = on;
    changes_.clear();
    if (!connect()) return false;
    if (!on) {
      // The server stops sending key events; what was queued is dropped.
      select_raw_keys(false);
      drain();
      changes_.clear();
      return false;
    }
    return begin_record();
  }

  std::optional<std::vector<EscapeChange>> escape_changes() override {
    std::lock_guard lock(mu_);
    if (!recording_ || !connect() || !streaming_) return std::nullopt;
    if (!drain()) {
      lost();
      return std::nullopt;
    }
    return std::exchange(changes_, {});
  }

 private:
  static Keys pressed(const xcb_query_keymap_reply_t* keys) {
    Keys k;
    for (int i = 0; i < 256; ++i) k[i] = (keys->keys[i / 8] >> (i % 8)) & 1;
    return k;
  }

  // Opened on first use, on whichever thread reads (the watcher's); again after a loss.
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
    conn_ = std::move(conn);
    escape_ = escape_keycodes();

    // A window of our own whose property changes tell the server's time.
    clock_window_ = xcb_generate_id(conn_.get());
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_.get(), 0, clock_window_, root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

    xi_opcode_ = 0;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn_.get(), &xcb_input_id);
    if (xi && xi->present) {
      Reply<xcb_input_xi_query_version_reply_t> v(xcb_input_xi_query_version_reply(
          conn_.get(), xcb_input_xi_query_version(conn_.get(), 2, 2), nullptr));
      if (v && v->major_version >= 2) xi_opcode_ = xi->major_opcode;
    }
    xtest_keyboards_ = xtest_keyboards();
    streaming_ = false;
    if (recording_) (void)begin_record();
    return {};
  }

  Keys escape_keycodes() {
    Keys codes;
    const xcb_setup_t* setup = xcb_get_setup(conn_.get());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        conn_.get(),
        xcb_get_keyboard_mapping(conn_.get(), setup->min_keycode, static_cast<uint8_t>(count)),
        nullptr));
    if (!map) return codes;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      for (int i = 0; i < per; ++i) {
        if (syms[k * per + i] == kEscapeKeysym) codes.set(setup->min_keycode + k);
      }
    }
    return codes;
  }

  // The keyboards that carry synthetic input: each master's XTest keyboard.
  std::set<uint16_t> xtest_keyboards() {
    std::set<uint16_t> ids;
    if (!xi_opcode_) return ids;
    Reply<xcb_input_xi_query_device_reply_t> devices(xcb_input_xi_query_device_reply(
        conn_.get(), xcb_input_xi_query_device(conn_.get(), XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return ids;
    constexpr std::string_view kSuffix = " XTEST keyboard";
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const std::string_view name(xcb_input_xi_device_info_name(it.data),
                                  xcb_input_xi_device_info_name_length(it.data));
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && name.ends_with(kSuffix)) {
        ids.insert(it.data->deviceid);
      }
    }
    return ids;
  }

  bool select_raw_keys(bool on) {
    if (!xi_opcode_) return false;
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           on ? uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE}
              : 0u};
    Reply<xcb_generic_error_t> error(xcb_request_check(
        conn_.get(), xcb_input_xi_select_events_checked(conn_.get(), root_, 1, &mask.head)));
    return !error;
  }

  // The clocks against the server's, then the key events from now on; the keys held
  // at this moment are known, so a key already down does not start a press.
  bool begin_record() {
    streaming_ = false;
    if (!xi_opcode_ || !calibrate() || !select_raw_keys(true)) return false;
    Reply<xcb_query_keymap_reply_t> keys(
        xcb_query_keymap_reply(conn_.get(), xcb_query_keymap(conn_.get()), nullptr));
    if (!keys) return false;
    held_ = pressed(keys.get()) & escape_;
    streaming_ = true;
    return true;
  }

  bool calibrate() {
    std::optional<ServerTime> best;
    int64_t best_span = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int64_t mono0 = read_clock(CLOCK_MONOTONIC);
      const int64_t wall0 = read_clock(CLOCK_REALTIME);
      xcb_change_property(conn_.get(), XCB_PROP_MODE_APPEND, clock_window_, XCB_ATOM_WM_NAME,
                          XCB_ATOM_STRING, 8, 0, nullptr);
      xcb_flush(conn_.get());
      std::optional<xcb_timestamp_t> server;
      while (!server) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(
            xcb_wait_for_event(conn_.get()), &std::free);
        if (!e) return false;
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
          server = reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time;
        } else {
          handle(e.get());
        }
      }
      const int64_t mono1 = read_clock(CLOCK_MONOTONIC);
      const int64_t wall1 = read_clock(CLOCK_REALTIME);
      const int64_t span = mono1 - mono0;
      if (!best || span < best_span) {
        best = ServerTime{*server, mono0 + span / 2, wall0 + (wall1 - wall0) / 2};
        best_span = span;
      }
      if (best_span <= kCalibrationSlackNs) break;
    }
    time_ = *best;
    return true;
  }

  // Reads every event the server has sent; false when the connection is gone.
  bool drain() {
    while (auto* raw = xcb_poll_for_event(conn_.get())) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(raw, &std::free);
      handle(e.get());
    }
    return !xcb_connection_has_error(conn_.get());
  }

  void handle(const xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
      if (m->request == XCB_MAPPING_KEYBOARD) escape_ = escape_keycodes();
      return;
    }
    if (type != XCB_GE_GENERIC || !streaming_) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
    if (ge->extension != xi_opcode_) return;
    if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) {
      return;
    }
    const auto* key = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(e);
    if (key->detail > 255) return;
    const bool press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
    if (press) {
      if (!escape_[key->detail] || (key->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT)) return;
      const EscapeChange change = time_.change(true, key->time);
      // Ours: not the person's. Its release then finds the key not held, and is dropped too.
      if (own_ && xtest_keyboards_.contains(key->sourceid) && own_->take(change.mono_ns)) return;
      const bool was_down = held_.any();
      held_.set(key->detail);
      if (!was_down) changes_.push_back(change);
    } else if (held_[key->detail]) {
      // A key pressed as Escape is released as Escape, even if the keymap moved meanwhile.
      held_.reset(key->detail);
      if (held_.none()) changes_.push_back(time_.change(false, key->time));
    }
  }

  std::unexpected<std::string> lost() {
    conn_.reset();
    streaming_ = false;
    held_.reset();
    return std::unexpected(std::string("the connection to the X display was lost"));
  }

  const std::shared_ptr<OwnEscapes> own_;
  std::mutex mu_;
  ConnectionPtr conn_;
  xcb_window_t root_ = 0;
  xcb_window_t clock_window_ = 0;
  uint8_t xi_opcode_ = 0;
  std::set<uint16_t> xtest_keyboards_;
  Keys escape_;
  bool recording_ = false;  // asked for; kept across a lost connection
  bool streaming_ = false;  // the server sends the key events
  Keys held_;               // Escape keycodes down, as the events tell
  ServerTime time_;
  std::vector<EscapeChange> changes_;
};

}  // namespace

std::shared_ptr<InputState> make_x11_input_state(std::shared_ptr<OwnEscapes> own) {
  return std::make_shared<X11InputState>(std::move(own));
}

}  // namespace velmar
