#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/see_act/watcher.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_input_clock.hpp"

namespace velmar {
namespace {

using Events = std::vector<std::string>;

// The watcher's cycles on a fake clock, with key and pointer set by the test.
class Watcher : public testing::Test {
 protected:
  void SetUp() override {
    WATCHING = true;
    IGNORE_UNTIL_MS = 0;
    LAST_CURSOR_X = 100;
    LAST_CURSOR_Y = 100;
    input.set_pointer(PointerPosition{100, 100});
  }
  void TearDown() override { WATCHING = false; }

  // One cycle: its pause, then the sample.
  void cycle() {
    clock.sleep_ms(WATCH_PERIOD_MS);
    const auto e = step.cycle(input, clock);
    for (int i = 0; i < e.stop_hotkey; ++i) events.push_back("stop-hotkey");
    if (e.user_activity) events.push_back("user-activity");
  }
  void run_for(int64_t ms) {
    for (int64_t t = 0; t < ms; t += WATCH_PERIOD_MS) cycle();
  }
  // Escape down for two cycles, then up for one: 120 ms.
  void tap_escape() {
    input.set_escape(true);
    run_for(80);
    input.set_escape(false);
    cycle();
  }

  fake::FakeInputClock clock;
  fake::FakeInputState input;
  WatcherStep step;
  Events events;
};

TEST_F(Watcher, TwoPressesWithinTheWindowStop) {
  tap_escape();
  run_for(380);
  EXPECT_TRUE(events.empty());
  tap_escape();  // 500 ms after the first
  run_for(200);
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(Watcher, ThirdPressStartsANewPair) {
  for (int i = 0; i < 4; ++i) {
    tap_escape();
    run_for(180);  // presses 300 ms apart
  }
  EXPECT_EQ(events, (Events{"stop-hotkey", "stop-hotkey"}));
}

TEST_F(Watcher, DoublePressWindowOnTheMonotonicClocksNanoseconds) {
  constexpr int64_t kCycleNs = WATCH_PERIOD_MS * 1'000'000;
  const auto press_after = [&](int64_t gap_ns) {
    input.set_escape(true);
    clock.mono_ns += gap_ns - kCycleNs;  // the cycle's pause adds the rest
    cycle();
    input.set_escape(false);
    cycle();
    clock.mono_ns -= kCycleNs;  // keep the gaps exact
  };
  press_after(0);
  press_after(900'000'000);  // too late: becomes the first of a new pair
  EXPECT_TRUE(events.empty());
  press_after(899'999'999);  // 899.999999 ms is not 900 ms
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
  events.clear();
  clock.mono_ns += 900'000;  // the first press 0.9 ms into a whole millisecond,
  press_after(2'000'000'000);
  press_after(899'600'000);  // the second 899.6 ms later: 900 in whole milliseconds
  EXPECT_EQ(events, (Events{"stop-hotkey"}));

  // A clock reading before the first press counts as no time at all.
  events.clear();
  press_after(5'000'000'000);
  press_after(-300'000'000);
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(Watcher, HoldingCountsOnceAndShortPressesAreNotSeen) {
  input.set_escape(true);
  run_for(2000);
  input.set_escape(false);
  cycle();
  EXPECT_TRUE(events.empty());
  // Down and up again between two samples.
  input.set_escape(true);
  input.set_escape(false);
  cycle();
  EXPECT_TRUE(events.empty());
  tap_escape();  // the second press of the pair begun by the hold
  EXPECT_TRUE(events.empty()) << "the held press was more than 900 ms ago";
  tap_escape();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(Watcher, PressHeldThroughTheIgnoredTimeNeverCounts) {
  IGNORE_UNTIL_MS = clock.wall + 300;
  input.set_escape(true);
  run_for(600);  // held past the end of the ignored time
  input.set_escape(false);
  cycle();
  tap_escape();
  EXPECT_TRUE(events.empty()) << "the held press must not be the first of a pair";
  tap_escape();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(Watcher, FirstPressSurvivesTheIgnoredTime) {
  tap_escape();
  IGNORE_UNTIL_MS = clock.wall + 200;
  run_for(240);
  tap_escape();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(Watcher, SwitchingOffForgetsTheFirstPress) {
  tap_escape();
  WATCHING = false;
  cycle();
  WATCHING = true;
  tap_escape();
  EXPECT_TRUE(events.empty());
}

TEST_F(Watcher, NothingWhileOff) {
  WATCHING = false;
  tap_escape();
  input.set_pointer(PointerPosition{500, 500});
  tap_escape();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(input.pointer_reads, 0);
}

TEST_F(Watcher, MovementThreshold) {
  input.set_pointer(PointerPosition{112, 88});
  cycle();
  EXPECT_TRUE(events.empty());
  input.set_pointer(PointerPosition{113, 100});
  cycle();
  EXPECT_EQ(events, (Events{"user-activity"}));
  EXPECT_EQ(LAST_CURSOR_X, 113);
  EXPECT_EQ(LAST_CURSOR_Y, 100);
  // Slow movement adds up from the reference.
  events.clear();
  for (int x = 114; x <= 126; ++x) {
    input.set_pointer(PointerPosition{x, 100});
    cycle();
  }
  EXPECT_EQ(events, (Events{"user-activity"}));
  EXPECT_EQ(LAST_CURSOR_X, 126);
  // Down on the y axis as well.
  events.clear();
  input.set_pointer(PointerPosition{126, 87});
  cycle();
  EXPECT_EQ(events, (Events{"user-activity"}));
}

TEST_F(Watcher, MovementDuringTheIgnoredTimeIsReportedAfterIt) {
  IGNORE_UNTIL_MS = clock.wall + 300;
  input.set_pointer(PointerPosition{300, 300});
  run_for(240);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(input.pointer_reads, 0);
  run_for(80);
  EXPECT_EQ(events, (Events{"user-activity"}));
}

TEST_F(Watcher, OwnMovesAreNotThePersons) {
  // What an input action leaves behind: the point it reached and a stamp.
  input.set_pointer(PointerPosition{900, 700});
  LAST_CURSOR_X = 900;
  LAST_CURSOR_Y = 700;
  IGNORE_UNTIL_MS = clock.wall + 400;
  run_for(1000);
  EXPECT_TRUE(events.empty());
}

TEST_F(Watcher, AnActionBeginningWhileThePointerIsReadIsNotThePersons) {
  run_for(400);
  // The ignored time was read at the cycle's start; the action stamps it, moves the pointer
  // and has not recorded the point yet when the reading comes.
  input.while_reading = [&] {
    input.while_reading = nullptr;
    IGNORE_UNTIL_MS = clock.wall + 800;
    input.set_pointer(PointerPosition{900, 700});
  };
  cycle();
  EXPECT_TRUE(events.empty()) << "the action's own move was taken for the person's";
  LAST_CURSOR_X = 900;
  LAST_CURSOR_Y = 700;
  run_for(1200);
  EXPECT_TRUE(events.empty());
}

TEST_F(Watcher, PressAndMovementInOneCycle) {
  tap_escape();
  input.set_pointer(PointerPosition{0, 0});
  input.set_escape(true);
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey", "user-activity"}));
}

TEST_F(Watcher, FailedReadings) {
  // A failed pointer reading skips the check.
  input.set_pointer(std::nullopt);
  run_for(200);
  EXPECT_TRUE(events.empty());
  // A failed key reading changes nothing of the key; the pointer is still read.
  input.set_escape(true);
  cycle();
  input.key_error = "gone";
  input.set_pointer(PointerPosition{200, 200});
  cycle();
  EXPECT_EQ(events, (Events{"user-activity"}));
  input.key_error.reset();
  cycle();  // still down: not a fresh press
  input.set_escape(false);
  cycle();
  tap_escape();
  EXPECT_EQ(events, (Events{"user-activity", "stop-hotkey"}));
}

TEST_F(Watcher, DifferencesUseTheLow32BitsOfTheReference) {
  LAST_CURSOR_X = (int64_t{1} << 32) + 95;
  LAST_CURSOR_Y = -(int64_t{1} << 32) + 100;
  cycle();
  EXPECT_TRUE(events.empty());
  // Far apart, the difference wraps like the system's 32-bit arithmetic.
  LAST_CURSOR_X = INT32_MIN;
  input.set_pointer(PointerPosition{INT32_MAX, 100});
  cycle();
  EXPECT_TRUE(events.empty()) << "INT32_MAX - INT32_MIN wraps to -1";
  input.set_pointer(PointerPosition{0, 100});
  cycle();
  EXPECT_EQ(events, (Events{"user-activity"}));
}

// The desktop keeps a record of every Escape change with its own times.
class RecordedWatcher : public Watcher {
 protected:
  void SetUp() override {
    Watcher::SetUp();
    input.streams = true;
  }
  // A press and release at `at_ms` after the wall clock's now, `ms` long, in the record.
  void tap_at(int64_t at_ms, int64_t ms = 30) {
    const int64_t wall = clock.wall + at_ms;
    const int64_t mono = clock.mono_ns + at_ms * 1'000'000;
    input.change(true, wall, mono);
    input.change(false, wall + ms, mono + ms * 1'000'000);
  }
};

TEST_F(RecordedWatcher, TapsShorterThanACycleAllCount) {
  cycle();  // the record starts with the first cycle
  ASSERT_EQ(input.record_calls, (std::vector<bool>{true}));
  // Four taps of 5 ms between two cycles: two pairs.
  for (int i = 0; i < 4; ++i) tap_at(-35 + i * 8, 5);
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey", "stop-hotkey"}));
  // The key as sampled plays no part while the record is kept.
  input.set_escape(true);
  run_for(400);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(RecordedWatcher, AWatcherRunningLateKeepsTheOrderAndTheTimes) {
  cycle();
  // The thread slept 2 s: three presses queued, the first two 950 ms apart, the last two
  // 300 ms apart.
  tap_at(0);
  tap_at(950);
  tap_at(1250);
  clock.advance(2000);
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

// The record holds the person's presses only (the desktop leaves the program's own out):
// while an action keeps the watcher deaf to the pointer, the person's Escape still counts.
TEST_F(RecordedWatcher, ThePersonsPressesCountInTheIgnoredTimeToo) {
  cycle();
  IGNORE_UNTIL_MS = clock.wall + 1500;
  tap_at(100, 1);
  tap_at(221, 1);
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));

  // A press made and held in the ignored time counts once, when it went down.
  events.clear();
  IGNORE_UNTIL_MS = clock.wall + 300;
  input.change(true, clock.wall + 10, clock.mono_ns + 10'000'000);
  run_for(600);
  input.change(false, clock.wall, clock.mono_ns);
  cycle();
  EXPECT_TRUE(events.empty());
  tap_at(0);
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(RecordedWatcher, SwitchingOffEndsTheRecordAndForgetsTheFirstPress) {
  cycle();
  tap_at(0);
  cycle();
  WATCHING = false;
  cycle();
  EXPECT_EQ(input.record_calls, (std::vector<bool>{true, false}));
  tap_at(0);  // while off: not recorded at all
  WATCHING = true;
  tap_at(0);  // not recorded yet either: the record starts with the cycle
  cycle();
  EXPECT_EQ(input.record_calls, (std::vector<bool>{true, false, true}));
  tap_at(0);
  cycle();
  EXPECT_TRUE(events.empty()) << "the press before the switch off was remembered";
}

TEST_F(RecordedWatcher, ALostRecordFallsBackToSampling) {
  cycle();
  input.recording = false;  // the connection went
  tap_escape();
  run_for(200);
  tap_escape();
  EXPECT_EQ(events, (Events{"stop-hotkey"}));
}

TEST_F(RecordedWatcher, PressAndMovementInOneCycle) {
  cycle();
  tap_at(0);
  cycle();
  tap_at(0);
  input.set_pointer(PointerPosition{0, 0});
  cycle();
  EXPECT_EQ(events, (Events{"stop-hotkey", "user-activity"}));
}

// The real clock, counting the watcher thread's pauses.
class CountingClock final : public Clock {
 public:
  int64_t unix_ms() override { return real_.unix_ms(); }
  int64_t monotonic_ns() override { return real_.monotonic_ns(); }
  void sleep_ms(int64_t ms) override {
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::atomic<int> pauses{0};

 private:
  fake::FakeInputClock real_;
};

TEST(WatcherThread, SleepsWhileOffUntilWatchSwitchesItOn) {
  WATCHING = false;
  // The thread never ends: what it uses lives as long as the process.
  auto* app = new fake::FakeApp();
  auto clock = std::make_shared<CountingClock>();
  auto input = std::make_shared<fake::FakeInputState>();
  input->streams = true;
  app->platform().clock = clock;
  app->platform().input_state = input;
  std::thread([app] { watch_input_loop(*app); }).detach();
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock->pauses, 0) << "the watcher woke while off";
  ASSERT_TRUE(fake::call(*app, "watch", JsonIn{{"on", true}}).has_value());
  ASSERT_TRUE(wait_until([&] { return input->is_recording() && clock->pauses >= 3; }))
      << "watch did not wake it";
  ASSERT_TRUE(fake::call(*app, "watch", JsonIn{{"on", false}}).has_value());
  ASSERT_TRUE(wait_until([&] { return !input->is_recording(); }));
  const int asleep = clock->pauses;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(clock->pauses, asleep + 1) << "the watcher kept waking while off";
}

TEST(WatchCommand, SwitchesOnWithReferenceAndIgnoredTime) {
  fake::FakeApp app;
  auto clock = std::make_shared<fake::FakeInputClock>();
  auto input = std::make_shared<fake::FakeInputState>();
  app.platform().clock = clock;
  app.platform().input_state = input;
  input->set_pointer(PointerPosition{-40, 1200});
  LAST_CURSOR_X = 1;
  LAST_CURSOR_Y = 2;

  auto r = fake::call(app, "watch", JsonIn{{"on", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(WATCHING);
  EXPECT_EQ(IGNORE_UNTIL_MS, clock->wall + 300);
  EXPECT_EQ(LAST_CURSOR_X, -40);
  EXPECT_EQ(LAST_CURSOR_Y, 1200);

  // Off changes nothing else.
  ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", false}}).has_value());
  EXPECT_FALSE(WATCHING);
  EXPECT_EQ(LAST_CURSOR_X, -40);

  // A failed pointer reading keeps the reference; the rest still happens.
  input->set_pointer(std::nullopt);
  clock->advance(1000);
  ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", true}}).has_value());
  EXPECT_TRUE(WATCHING);
  EXPECT_EQ(IGNORE_UNTIL_MS, clock->wall + 300);
  EXPECT_EQ(LAST_CURSOR_X, -40);
  WATCHING = false;
}

TEST(WatchCommand, WallClockBeforeTheEpochCountsAsZero) {
  fake::FakeApp app;
  auto clock = std::make_shared<fake::FakeInputClock>();
  clock->wall = -5000;
  app.platform().clock = clock;
  ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", true}}).has_value());
  EXPECT_EQ(IGNORE_UNTIL_MS, 300);
  WATCHING = false;
}

}  // namespace
}  // namespace velmar
