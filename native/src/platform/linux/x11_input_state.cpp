#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>
#include <mutex>

#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"

namespace velmar {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class X11InputState final : public InputState {
 public:
  std::expected<bool, std::string> escape_down() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    if (escape_ == 0) return std::unexpected(std::string("the keyboard has no Escape key"));
    char keys[32];
    XQueryKeymap(dpy_.get(), keys);
    return ((static_cast<unsigned char>(keys[escape_ / 8]) >> (escape_ % 8)) & 1) != 0;
  }

  std::expected<PointerPosition, std::string> pointer() override {
    std::lock_guard lock(mu_);
    if (auto r = connect(); !r) return std::unexpected(r.error());
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy_.get(), DefaultRootWindow(dpy_.get()), &root, &child, &rx, &ry, &wx, &wy,
                       &mask)) {
      return std::unexpected(std::string("the pointer is on another screen"));
    }
    return PointerPosition{rx, ry};
  }

 private:
  // Opened on first use, on whichever thread samples (the watcher's).
  std::expected<void, std::string> connect() {
    if (dpy_) return {};
    dpy_.reset(XOpenDisplay(nullptr));
    if (!dpy_) return std::unexpected(std::string("cannot open the X display"));
    escape_ = XKeysymToKeycode(dpy_.get(), XK_Escape);
    return {};
  }

  std::mutex mu_;
  DisplayPtr dpy_;
  KeyCode escape_ = 0;
};

}  // namespace

std::shared_ptr<InputState> make_x11_input_state() {
  return std::make_shared<X11InputState>();
}

}  // namespace velmar
