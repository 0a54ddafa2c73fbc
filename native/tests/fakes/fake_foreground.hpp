/*
 * Keeps the front window, a log of raised windows, and per-handle executable names and titles
 * behind one mutex. Raising a window also makes it the front window. fail makes foreground queries
 * and raises throw.
 */
#pragma once
// An in-memory foreground window: tests set what is in front and read what was raised.

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foreground.hpp"

namespace velmar::fake {

class FakeForeground : public Foreground {
 public:
  std::optional<NativeWindowHandle> foreground_window() override {
    std::lock_guard lock(mu_);
    // Throws rather than returning an empty result, so callers are exercised against a throwing
    // system call.
    if (fail) throw std::runtime_error(*fail);
    return front_;
  }
  bool set_foreground_window(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    if (fail) throw std::runtime_error(*fail);
    // Each raise is logged and succeeds, and the raised handle is what foreground_window returns
    // next.
    raised_.push_back(window);
    front_ = window;
    return true;
  }
  // Unknown handles give an empty string. fail is not checked here or in title.
  std::string executable_name(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    auto it = executables_.find(window);
    return it == executables_.end() ? std::string() : it->second;
  }
  std::string title(NativeWindowHandle window) override {
    std::lock_guard lock(mu_);
    auto it = titles_.find(window);
    return it == titles_.end() ? std::string() : it->second;
  }

  // std::nullopt means no window is in front.
  void set_front(std::optional<NativeWindowHandle> window) {
    std::lock_guard lock(mu_);
    front_ = window;
  }
  // Replaces both the executable name and the title for that handle.
  void set_window(NativeWindowHandle window, std::string executable, std::string title) {
    std::lock_guard lock(mu_);
    executables_[window] = std::move(executable);
    titles_[window] = std::move(title);
  }
  // Every set_foreground_window call, in order.
  std::vector<NativeWindowHandle> raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // When set, every call fails as a panicking system call would.
  std::optional<std::string> fail;

 private:
  mutable std::mutex mu_;
  std::optional<NativeWindowHandle> front_;
  std::vector<NativeWindowHandle> raised_;
  std::map<NativeWindowHandle, std::string> executables_;
  std::map<NativeWindowHandle, std::string> titles_;
};

}  // namespace velmar::fake
