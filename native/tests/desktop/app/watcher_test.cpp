// The watcher thread on the real X server: another client (xdotool) plays the person.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "app/host/state.hpp"
#include "app/see_act/watcher.hpp"
#include "fakes/fake_app.hpp"
#include "platform/clock.hpp"
#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/own_escapes.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;

// The watcher thread never ends, so the application it emits to lives as long as the
// process: one for the whole binary, deliberately never destroyed.
fake::FakeApp& watched_app() {
  static fake::FakeApp& app = [] -> fake::FakeApp& {
    auto* a = new fake::FakeApp();
    // As the platform makes them: the state leaves the input's own Escape presses out.
    auto own = std::make_shared<OwnEscapes>();
    a->platform().input = make_xtest_input(own);
    a->platform().input_state = make_x11_input_state(own);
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

// The person's keyboard: key presses through XTest on a connection of the test's own.
class Keyboard {
 public:
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  unsigned keycode(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }
  void key(unsigned code, bool down) {
    XTestFakeKeyEvent(dpy_, code, down, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(unsigned code, std::chrono::milliseconds held = 30ms) {
    key(code, true);
    std::this_thread::sleep_for(held);
    key(code, false);
  }

 private:
  Display* dpy_;
};

// A window over the whole screen that takes the wheel, so that scrolls do not reach the
// root window (where the window manager turns them into desktop switches). Unmanaged: no
// window manager's grab either.
class WheelPane {
 public:
  WheelPane() : dpy_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                         DisplayHeight(dpy_, screen), 0, 0, InputOnly, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~WheelPane() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  WheelPane(const WheelPane&) = delete;
  WheelPane& operator=(const WheelPane&) = delete;

 private:
  Display* dpy_;
  ::Window win_;
};

// Escape on the Caps Lock key too, until the end of the scope.
struct CapsAsEscape {
  CapsAsEscape() { run("setxkbmap -option caps:escape"); }
  ~CapsAsEscape() { run("setxkbmap -option ''"); }
};

class DesktopWatcher : public testing::Test {
 protected:
  void SetUp() override {
    run("xdotool mousemove 600 500");
    ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", true}}).has_value());
    // Past the ignored time.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (clock.unix_ms() < IGNORE_UNTIL_MS + 40) {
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
  void wait_for(const std::string& event, int n, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(event) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << count(event) << " of " << n << " " << event;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waits until the watcher has handled every key event sent so far: it reports two
  // pointer movements made after them (the key events that came in with the first
  // pointer reading are handled in the next cycle, before its own reading).
  void settle() {
    for (int i = 0; i < 2; ++i) {
      run(nudges_ % 2 ? "xdotool mousemove_relative -- -20 0"
                      : "xdotool mousemove_relative -- 20 0");
      ++nudges_;
      wait_for("user-activity", nudges_ + persons_moves_);
    }
  }
  int persons_moves() { return count("user-activity") - nudges_; }
  void wait_past_ignored_time(int64_t extra_ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (clock.unix_ms() < IGNORE_UNTIL_MS + extra_ms) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ignored time never ended";
      std::this_thread::sleep_for(2ms);
    }
  }

  fake::FakeApp& app = watched_app();
  Clock& clock = *app.platform().clock;
  Keyboard keyboard;
  const unsigned escape = keyboard.keycode(XK_Escape);
  int nudges_ = 0;
  int persons_moves_ = 0;
};

TEST_F(DesktopWatcher, DoubleEscapeStops) {
  keyboard.tap(escape, 100ms);
  std::this_thread::sleep_for(100ms);
  keyboard.tap(escape, 100ms);
  wait_for("stop-hotkey", 1);
  settle();
  EXPECT_EQ(count("stop-hotkey"), 1);
  for (const auto& e : app.events()) EXPECT_EQ(e.payload, Json(nullptr));
}

TEST_F(DesktopWatcher, EscapesTooFarApartDoNothing) {
  // The server's own times of the presses count, however late the watcher reads them.
  keyboard.tap(escape);
  std::this_thread::sleep_for(1000ms);
  keyboard.tap(escape);
  settle();
  EXPECT_EQ(count("stop-hotkey"), 0);
}

// Taps far shorter than the watcher's period, while the machine may be busy.
TEST_F(DesktopWatcher, TwentyDoublePressesOfShortTapsGiveTwentyStops) {
  for (int pair = 0; pair < 20; ++pair) {
    for (int press = 0; press < 2; ++press) {
      keyboard.tap(escape, 30ms);
      std::this_thread::sleep_for(60ms);
    }
  }
  wait_for("stop-hotkey", 20, 30s);
  settle();
  EXPECT_EQ(count("stop-hotkey"), 20);
}

TEST_F(DesktopWatcher, EveryKeyThatProducesEscapeCountsAndTheKeymapIsFollowed) {
  const unsigned caps = keyboard.keycode(XK_Caps_Lock);
  ASSERT_NE(caps, 0u);
  // Caps Lock is no Escape yet.
  keyboard.tap(caps);
  keyboard.tap(caps);  // twice, so the lock is off again
  settle();
  EXPECT_EQ(count("stop-hotkey"), 0);
  {
    // The keymap changes while the watcher runs: Caps Lock now makes Escape too.
    CapsAsEscape remap;
    keyboard.tap(caps);
    keyboard.tap(escape);
    wait_for("stop-hotkey", 1);
    keyboard.tap(caps);
    keyboard.tap(caps);
    wait_for("stop-hotkey", 2);

    // A connection opened after the change knows it from the start.
    auto fresh = make_x11_input_state();
    ASSERT_TRUE(fresh->record_escape(true));
    keyboard.key(caps, true);
    EXPECT_EQ(fresh->escape_down(), true);
    keyboard.key(caps, false);
    EXPECT_EQ(fresh->escape_down(), false);
    const auto changes = fresh->escape_changes();
    ASSERT_TRUE(changes.has_value());
    ASSERT_EQ(changes->size(), 2u);
    EXPECT_TRUE((*changes)[0].down);
    EXPECT_FALSE((*changes)[1].down);
    EXPECT_GE((*changes)[1].mono_ns, (*changes)[0].mono_ns);
    // The server's times stand where our clocks do.
    EXPECT_LT(std::abs((*changes)[1].wall_ms - clock.unix_ms()), 1000);
    // That press was a first one for the watcher too: close it with a real Escape, so that
    // nothing after the change back is measured against it.
    keyboard.tap(escape);
    wait_for("stop-hotkey", 3);
  }
  // Back to the plain keymap: Caps Lock is no Escape again.
  keyboard.tap(caps);
  keyboard.tap(caps);
  keyboard.tap(caps);
  keyboard.tap(caps);
  settle();
  EXPECT_EQ(count("stop-hotkey"), 3);
}

TEST_F(DesktopWatcher, PointerMovedByThePerson) {
  run("xdotool mousemove_relative -- 12 0");
  run("xdotool mousemove_relative -- 1 0");  // 13 from the reference
  wait_for("user-activity", 1);
  // Had 12 pixels been reported, the reference would have stayed at 612.
  EXPECT_EQ(LAST_CURSOR_X, 613);
  EXPECT_EQ(LAST_CURSOR_Y, 500);
  persons_moves_ = 1;
  settle();
  EXPECT_EQ(persons_moves(), 1);
}

// Several tasks of many moves and scrolls, with the watcher switched on and off around
// them as the runner does: none of the program's own moves is the person's. Beside the
// watcher thread a second watcher's cycles run back to back, so that its readings fall at
// every moment of each move, also between the move and the recording of where it ended.
TEST_F(DesktopWatcher, OwnMovesAndScrollsOfSeveralTasksAreNeverThePersons) {
  WheelPane pane;
  auto state = make_x11_input_state();
  std::atomic<bool> done{false};
  std::atomic<int> seen_by_racer{0};
  std::thread racer([&] {
    WatcherStep step;
    while (!done) {
      seen_by_racer += step.cycle(*state, clock).user_activity;
      std::this_thread::yield();
    }
  });
  std::mt19937 random(28);
  const auto between = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  for (int task = 0; task < 4; ++task) {
    if (task > 0) {
      ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", true}}).has_value());
    }
    for (int i = 0; i < 12; ++i) {
      // Where the runner's pause after the last action ends: past its ignored time.
      wait_past_ignored_time(between(0, 40));
      // Points on the screen and beyond its edges (where the pointer stops).
      const int x = between(-200, 2120), y = between(-200, 1280);
      const JsonIn action = i % 2 ? JsonIn{{"type", "move"}, {"x", x}, {"y", y}}
                                  : JsonIn{{"type", "scroll"},
                                           {"x", x},
                                           {"y", y},
                                           {"direction", i % 4 ? "down" : "up"},
                                           {"amount", 1}};
      const auto r = fake::call(app, "perform", JsonIn{{"action", action}});
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    wait_past_ignored_time();
    if (task < 3) {
      ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", false}}).has_value());
    }
  }
  done = true;
  racer.join();
  EXPECT_EQ(seen_by_racer, 0) << "the program's own moves were taken for the person's";
  settle();
  EXPECT_EQ(persons_moves(), 0);
}

TEST_F(DesktopWatcher, OwnInputIsNotThePersons) {
  auto r =
      fake::call(app, "perform", JsonIn{{"action", {{"type", "move"}, {"x", 200}, {"y", 200}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  r = fake::call(app, "perform", JsonIn{{"action", JsonIn::array({"drag", 200, 200, 900, 700})}});
  ASSERT_TRUE(r.has_value()) << r.error();
  r = fake::call(app, "perform", JsonIn{{"action", {{"type", "key"}, {"keys", "escape"}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Past the +400 ms left by the action, then two of the person's moves as a barrier.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock.unix_ms() < IGNORE_UNTIL_MS) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  auto p = app.platform().input_state->pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (PointerPosition{900, 700}));
  keyboard.tap(escape);  // with the program's own Escape this would be a double press
  settle();
  EXPECT_EQ(persons_moves(), 0);
  EXPECT_EQ(count("stop-hotkey"), 0);
}

}  // namespace
}  // namespace velmar
