// Wall clock from the system time, monotonic clock from the performance counter (through
// std::chrono, which uses both on Windows).

#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

int64_t whole_ms(std::chrono::system_clock::time_point t) {
  // Rounded toward minus infinity, also before the epoch.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class WindowsClock final : public Clock {
 public:
  int64_t unix_ms() override { return whole_ms(std::chrono::system_clock::now()); }
  int64_t monotonic_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

std::shared_ptr<Clock> make_windows_clock() {
  return std::make_shared<WindowsClock>();
}

}  // namespace velmar
