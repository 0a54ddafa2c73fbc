#pragma once
// A clock that only moves when it is told to or when someone sleeps on it.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace velmar::fake {

class FakeClock : public Clock {
 public:
  int64_t unix_ms() override {
    std::lock_guard lock(mu_);
    return unix_base_ + elapsed_;
  }
  int64_t monotonic_ns() override {
    std::lock_guard lock(mu_);
    return elapsed_ * 1'000'000;
  }
  // Returns at once; the time moves on by `ms` and the sleep is recorded.
  void sleep_ms(int64_t ms) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(ms);
    elapsed_ += ms;
  }

  void advance(int64_t ms) {
    std::lock_guard lock(mu_);
    elapsed_ += ms;
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  int64_t unix_base_ = 1'800'000'000'000;
  int64_t elapsed_ = 0;
  std::vector<int64_t> sleeps_;
};

}  // namespace velmar::fake
