#pragma once
// An accessibility tree of one answer: the element every point shows, and the focus.

#include <atomic>
#include <mutex>
#include <vector>

#include "app/see_act/screen_map.hpp"
#include "platform/accessibility.hpp"

namespace velmar::fake {

class FakeAccessibility : public Accessibility {
 public:
  std::atomic<bool> focused_password{false};
  ElementInfo element;  // answered for every point

  bool focused_is_password() override { return focused_password; }
  ElementInfo element_at_point(int32_t x, int32_t y) override {
    std::lock_guard lock(mu_);
    points_.push_back({x, y});
    return element;
  }
  std::vector<ScreenPoint> points() {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  std::mutex mu_;
  std::vector<ScreenPoint> points_;
};

}  // namespace velmar::fake
