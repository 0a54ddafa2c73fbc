// The watcher thread on the real X server: another client (xdotool) plays the person.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fakes/fake_app.hpp"
#include "lib/state.hpp"
#include "lib/watcher.hpp"
#include "platform/clock.hpp"
#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;

// The watcher thread never ends, so the application it emits to lives as long as the
// process: one for the whole binary, deliberately never destroyed.
fake::FakeApp& watched_app() {
  static fake::FakeApp& app = [] -> fake::FakeApp& {
    auto* a = new fake::FakeApp();
    a->platform().input = make_xtest_input();
    a->platform().input_state = make_x11_input_state();
    a->platform().clock = make_system_clock();
    a->app_state().capture_geometry.set(CaptureGeometry{1920, 1080, 0, 0, 1920, 1080});
    std::thread([a] { watch_input_loop(*a); }).detach();
    return *a;
  }();
  return app;
}

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class DesktopWatcher : public testing::Test {
 protected:
  void SetUp() override {
    run("xdotool mousemove 600 500");
    ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", true}}).has_value());
    // Past the ignored time and a few cycles.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (clock.unix_ms() < IGNORE_UNTIL_MS + 120) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ignored time never ended";
      std::this_thread::sleep_for(10ms);
    }
    app.clear_events();
  }
  void TearDown() override { ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", false}})); }

  int count(const std::string& event) {
    int n = 0;
    for (const auto& e : app.events()) n += e.event == event && e.target == "*";
    return n;
  }
  // Polls for `n` events of that name; fails loudly at the deadline.
  void wait_for(const std::string& event, int n) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (count(event) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << event;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Absence can only be seen by letting several cycles pass.
  void settle() { std::this_thread::sleep_for(250ms); }

  fake::FakeApp& app = watched_app();
  Clock& clock = *app.platform().clock;
};

TEST_F(DesktopWatcher, DoubleEscapeStops) {
  run("xdotool keydown Escape; sleep 0.1; xdotool keyup Escape; sleep 0.4; "
      "xdotool keydown Escape; sleep 0.1; xdotool keyup Escape");
  wait_for("stop-hotkey", 1);
  settle();
  EXPECT_EQ(count("stop-hotkey"), 1);
  for (const auto& e : app.events()) EXPECT_EQ(e.payload, Json(nullptr));
}

TEST_F(DesktopWatcher, EscapesTooFarApartDoNothing) {
  // A second apart: well outside 900 ms even with a 40 ms sampling grid.
  run("xdotool keydown Escape; sleep 0.1; xdotool keyup Escape; sleep 0.9; "
      "xdotool keydown Escape; sleep 0.1; xdotool keyup Escape");
  settle();
  EXPECT_EQ(count("stop-hotkey"), 0);
}

TEST_F(DesktopWatcher, PointerMovedByThePerson) {
  run("xdotool mousemove_relative -- 12 0");
  settle();
  EXPECT_EQ(count("user-activity"), 0);
  run("xdotool mousemove_relative -- 1 0");  // 13 from the reference
  wait_for("user-activity", 1);
  settle();
  EXPECT_EQ(count("user-activity"), 1);
}

TEST_F(DesktopWatcher, OwnInputIsNotThePersons) {
  auto r =
      fake::call(app, "perform", JsonIn{{"action", {{"type", "move"}, {"x", 200}, {"y", 200}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  r = fake::call(app, "perform", JsonIn{{"action", JsonIn::array({"drag", 200, 200, 900, 700})}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Past the +400 ms left by the action.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (clock.unix_ms() < IGNORE_UNTIL_MS + 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count("user-activity"), 0);
  auto p = app.platform().input_state->pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (PointerPosition{900, 700}));
}

}  // namespace
}  // namespace velmar
