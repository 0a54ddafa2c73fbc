/*
 * Stands in for the foreground-window facility. A test sets the handle, executable name and title
 * as public fields, and the overridden calls read them under the mutex. Setting the foreground
 * window always succeeds and replaces the stored handle. Name and title queries answer an empty
 * string for any handle other than the stored one, and for every handle while none is stored.
 */
#pragma once
// A foreground window with a fixed executable name and title.

#include <mutex>
#include <optional>
#include <string>

#include "platform/foreground.hpp"

namespace velmar::fake {

class FakeForegroundCapture : public Foreground {
 public:
  std::optional<NativeWindowHandle> window;
  std::string app;
  std::string window_title;

  std::optional<NativeWindowHandle> foreground_window() override {
    std::lock_guard lock(mu_);
    return window;
  }
  bool set_foreground_window(NativeWindowHandle w) override {
    std::lock_guard lock(mu_);
    window = w;
    return true;
  }
  std::string executable_name(NativeWindowHandle w) override {
    std::lock_guard lock(mu_);
    return window == w ? app : std::string();
  }
  std::string title(NativeWindowHandle w) override {
    std::lock_guard lock(mu_);
    return window == w ? window_title : std::string();
  }

 private:
  std::mutex mu_;
};

}  // namespace velmar::fake
