#pragma once
// The one native shared state. Each lock is held only to copy a value in or out.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/foreground.hpp"

namespace velmar {

// How the last sent screenshot relates to the monitor it shows.
struct CaptureGeometry {
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  int32_t monitor_x = 0;
  int32_t monitor_y = 0;
  uint32_t monitor_width = 0;
  uint32_t monitor_height = 0;
  bool operator==(const CaptureGeometry&) const = default;
};

template <class T>
class Locked {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

struct AppState {
  Locked<CaptureGeometry> capture_geometry;
  Locked<NativeWindowHandle> front_window;
  // From an "agent-start" sent to its closing record: a task is in hand, even while the
  // agent window is hidden (its creation at the service).
  std::atomic<bool> task_in_hand{false};
};

}  // namespace velmar
