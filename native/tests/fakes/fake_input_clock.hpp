#pragma once
// A clock that only moves when told to, or when someone sleeps on it. Sleeps are noted
// in an optional shared log, so pauses can be checked between the input steps.

#include <atomic>
#include <functional>
#include <memory>

#include "fakes/fake_input.hpp"
#include "platform/clock.hpp"

namespace velmar::fake {

class FakeInputClock final : public Clock {
 public:
  explicit FakeInputClock(std::shared_ptr<InputLog> log = nullptr) : log_(std::move(log)) {}

  int64_t unix_ms() override { return wall; }
  int64_t monotonic_ns() override { return mono_ns; }
  void sleep_ms(int64_t ms) override {
    advance(ms);
    if (log_) log_->add("sleep " + std::to_string(ms), wall);
    if (on_sleep) on_sleep();
  }
  void advance(int64_t ms) {
    wall += ms;
    mono_ns += ms * 1'000'000;
  }

  std::atomic<int64_t> wall{1'700'000'000'000};
  std::atomic<int64_t> mono_ns{5'000'000'000'000};
  std::function<void()> on_sleep;  // after each sleep, on the sleeping thread

 private:
  std::shared_ptr<InputLog> log_;
};

}  // namespace velmar::fake
