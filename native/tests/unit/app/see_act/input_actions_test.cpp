/*
 * Tests the perform command's input actions against a fake input device and a fake clock that
 * write every operation into one shared log. The Perform fixture resets the globals WATCHING,
 * IGNORE_UNTIL_MS and LAST_CURSOR_X/Y, installs the fakes, and stores a capture geometry of
 * 1280x720 over a 1920x1080 monitor, so picture points are scaled by 1.5 onto the screen. Each
 * test compares the logged operation names, the ignore-until stamps recorded with them, and the
 * globals left afterwards. Other tests cover map_to_screen's rounding, stops arriving mid-action
 * through WATCHING or the watch command, and how long typed text is cut into pieces.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/see_act/input_actions.hpp"
#include "app/see_act/screen_map.hpp"
#include "app/see_act/watcher.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_input_clock.hpp"

namespace velmar {
namespace {

using Ops = std::vector<std::string>;

// Each point is scaled by monitor size over image size, rounded half away from zero, then offset
// by the monitor origin: 640*1.5 = 960, and 1279*1.5 = 1918.5 → 1919.
TEST(MapToScreen, ScalesRoundsAndOffsets) {
  const CaptureGeometry g{1280, 720, 0, 0, 1920, 1080};
  EXPECT_EQ(map_to_screen(g, 640, 360), (ScreenPoint{960, 540}));
  EXPECT_EQ(map_to_screen(g, 3, 3), (ScreenPoint{5, 5}));  // 4.5 -> 5
  EXPECT_EQ(map_to_screen(g, 1279, 719), (ScreenPoint{1919, 1079}));
  EXPECT_EQ(map_to_screen(g, -1, -1), (ScreenPoint{-2, -2}));  // -1.5 -> -2
  EXPECT_EQ(map_to_screen(CaptureGeometry{1920, 1080, 1920, -10, 1920, 1080}, 5, 5),
            (ScreenPoint{1925, -5}));
  // An image size of 0 counts as 1.
  EXPECT_EQ(map_to_screen(CaptureGeometry{0, 0, 0, 0, 1920, 1080}, 1, 2),
            (ScreenPoint{1920, 2160}));
  // Saturated to 32 bits, then the origin added with wrapping.
  const CaptureGeometry huge{1, 1, 10, -10, 4'000'000'000u, 4'000'000'000u};
  EXPECT_EQ(map_to_screen(huge, 2, -2), (ScreenPoint{-2147483639, 2147483638}));
}

class Perform : public testing::Test {
 protected:
  // The globals outlive each test and actions write to them, so they are reset here.
  // IGNORE_UNTIL_MS starts at 7 so a test can tell when the stamp was never touched.
  void SetUp() override {
    WATCHING = false;
    IGNORE_UNTIL_MS = 7;
    LAST_CURSOR_X = -1;
    LAST_CURSOR_Y = -1;
    app.platform().input = device;
    app.platform().clock = clock;
    app.app_state().capture_geometry.set(CaptureGeometry{1280, 720, 0, 0, 1920, 1080});
  }

  // Puts the action under the action key, the shape perform's arguments take.
  shell::Result<Json> perform(const char* action) {
    return fake::call(app, "perform", JsonIn{{"action", JsonIn::parse(action)}});
  }
  void expect_text(const shell::Result<Json>& r, const std::string& text) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, Json(text));
  }
  void expect_error(const shell::Result<Json>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error(), text);
  }
  Ops ops() const { return log->names(); }
  int64_t now() const { return clock->wall; }

  std::shared_ptr<fake::InputLog> log = std::make_shared<fake::InputLog>();
  // The clock and the device share one log, so sleeps and input appear in call order. The device
  // reads the clock's time, so its stamps and the clock's wall time agree.
  std::shared_ptr<fake::FakeInputClock> clock = std::make_shared<fake::FakeInputClock>(log);
  std::shared_ptr<fake::FakeInputDevice> device =
      std::make_shared<fake::FakeInputDevice>(log, [c = clock.get()] { return c->unix_ms(); });
  fake::FakeApp app;
};

// With no geometry the action is refused before the device opens, and the stamp stays at its reset
// value of 7.
TEST_F(Perform, BeforeAnyCapture) {
  app.app_state().capture_geometry.set(std::nullopt);
  expect_error(perform(R"({"type": "click", "x": 1, "y": 1})"), "هنوز عکسی از صفحه گرفته نشده");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(IGNORE_UNTIL_MS, 7);
}

// A click is: open, move to the mapped point, pause 90 ms, click, close. The stamp is raised to
// now+800 before the move and left at now+400 once the action is done, and the cursor globals hold
// the mapped point.
TEST_F(Perform, ClickMapsStampsAndPauses) {
  expect_text(perform(R"({"type": "click", "x": 640, "y": 360})"), "Clicked at (640, 360).");
  EXPECT_EQ(ops(), (Ops{"open", "move 960,540", "sleep 90", "button left click", "close"}));
  const auto all = log->ops();
  EXPECT_EQ(all[1].ignore_until, all[1].now + 800);  // written before the move
  EXPECT_EQ(all[3].cursor_x, 960);
  EXPECT_EQ(all[3].cursor_y, 540);
  // The +400 is measured from the clock after the final pause, not from the start.
  EXPECT_EQ(IGNORE_UNTIL_MS, now() + 400);
  EXPECT_EQ(LAST_CURSOR_X, 960);
  EXPECT_EQ(LAST_CURSOR_Y, 540);
}

// A double click pauses 70 ms between its two clicks; a move has no button step. The mapped points
// match map_to_screen's examples, such as 3,3 → 5,5.
TEST_F(Perform, PointerVariants) {
  struct Case {
    const char* action;
    const char* text;
    Ops ops;
  };
  const Case cases[] = {
      {R"({"type": "double_click", "x": 3, "y": 3})",
       "Double-clicked at (3, 3).",
       {"open", "move 5,5", "sleep 90", "button left click", "sleep 70", "button left click",
        "close"}},
      {R"({"type": "right_click", "x": -1, "y": -1})",
       "Right-clicked at (-1, -1).",
       {"open", "move -2,-2", "sleep 90", "button right click", "close"}},
      {R"(["move", 1279, 719])",
       "Moved the mouse to (1279, 719).",
       {"open", "move 1919,1079", "sleep 90", "close"}},
  };
  for (const auto& c : cases) {
    log->clear();
    expect_text(perform(c.action), c.text);
    EXPECT_EQ(ops(), c.ops) << c.action;
  }
}

// The amount is clamped to 1..15, and up and left are sent as negative amounts. Any other
// direction, including UP or an empty string, scrolls vertically by the positive amount, while the
// reply repeats the direction exactly as given.
TEST_F(Perform, ScrollClampsAndDirections) {
  struct Case {
    const char* direction;
    int amount;
    const char* text;
    const char* scroll;
  };
  const Case cases[] = {
      {"down", 100, "Scrolled down 15.", "scroll vertical 15"},
      {"down", 0, "Scrolled down 1.", "scroll vertical 1"},
      {"down", -4, "Scrolled down 1.", "scroll vertical 1"},
      {"down", 16, "Scrolled down 15.", "scroll vertical 15"},
      {"up", 3, "Scrolled up 3.", "scroll vertical -3"},
      {"left", 2, "Scrolled left 2.", "scroll horizontal -2"},
      {"right", 15, "Scrolled right 15.", "scroll horizontal 15"},
      {"UP", 1, "Scrolled UP 1.", "scroll vertical 1"},
      {"", 2, "Scrolled  2.", "scroll vertical 2"},
  };
  for (const auto& c : cases) {
    log->clear();
    const auto action = JsonIn{{"type", "scroll"},
                               {"x", 640},
                               {"y", 360},
                               {"direction", c.direction},
                               {"amount", c.amount}};
    expect_text(fake::call(app, "perform", JsonIn{{"action", action}}), c.text);
    EXPECT_EQ(ops(), (Ops{"open", "move 960,540", "sleep 90", c.scroll, "close"})) << c.direction;
  }
}

// The sleep is seconds*1000 clamped to 500..10000 ms, but the reply prints the requested seconds:
// 10.0 loses its .0, 1e-4 is written 0.0001, and 1e21 is written out in full.
TEST_F(Perform, WaitClampsButReportsTheRequest) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"30", "Waited 30 s.", "sleep 10000"},
      {"0", "Waited 0 s.", "sleep 500"},
      {"-1", "Waited -1 s.", "sleep 500"},
      {"2", "Waited 2 s.", "sleep 2000"},
      {"1.5", "Waited 1.5 s.", "sleep 1500"},
      {"0.25", "Waited 0.25 s.", "sleep 500"},
      {"10.0", "Waited 10 s.", "sleep 10000"},
      {"1e-4", "Waited 0.0001 s.", "sleep 500"},
      {"1e21", "Waited 1000000000000000000000 s.", "sleep 10000"},
  };
  for (const auto& [seconds, text, sleep] : cases) {
    log->clear();
    const std::string action = std::string(R"({"type": "wait", "seconds": )") + seconds + "}";
    const int64_t start = now();
    expect_text(perform(action.c_str()), text);
    EXPECT_EQ(ops(), (Ops{"open", sleep, "close"})) << seconds;
    EXPECT_EQ(log->ops()[1].ignore_until, start + 1500);  // the stamp of the open connection
    // After success the stamp becomes now+400, measured after the sleep.
    EXPECT_EQ(IGNORE_UNTIL_MS, now() + 400);
  }
}

// A 100x100 geometry over a 100x100 monitor makes picture points equal screen points. A drag moves
// to the start, pauses 90 ms, presses, then takes twelve stepped moves each followed by 25 ms,
// ending exactly at the end point, and finally releases.
TEST_F(Perform, DragSteps) {
  app.app_state().capture_geometry.set(CaptureGeometry{100, 100, 0, 0, 100, 100});
  const std::tuple<const char*, const char*, std::vector<int>> cases[] = {
      {R"({"type": "drag", "x": 0, "y": 0, "x2": 7, "y2": 0})",
       "Dragged from (0, 0) to (7, 0).",
       {0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 7}},
      {R"({"type": "drag", "x": 20, "y": 0, "x2": 15, "y2": 0})",
       "Dragged from (20, 0) to (15, 0).",
       {20, 20, 19, 19, 18, 18, 18, 17, 17, 16, 16, 15}},
  };
  for (const auto& [action, text, xs] : cases) {
    log->clear();
    expect_text(perform(action), text);
    // The first move goes to the drag's start before the press; the two cases start at 0 and 20.
    Ops want{"open", fmt::format("move {},0", xs.front() == 0 ? 0 : 20), "sleep 90",
             "button left press"};
    for (int x : xs) {
      want.push_back(fmt::format("move {},0", x));
      want.push_back("sleep 25");
    }
    want.push_back("button left release");
    want.push_back("close");
    EXPECT_EQ(ops(), want);
    // Each step stamps +800 before its move and records the point after it.
    const auto all = log->ops();
    // Index 4 is the first step's move (after open, move, sleep and press), and each move is
    // followed by its pause.
    for (size_t i = 4; i < 4 + 2 * xs.size(); i += 2) {
      EXPECT_EQ(all[i].ignore_until, all[i].now + 800);
      EXPECT_EQ(all[i + 1].cursor_x, xs[(i - 4) / 2]);
    }
  }
}

// The third move, which comes after the press, fails: the error is returned, but the button is
// still released before the device closes.
TEST_F(Perform, DragFailingAfterThePressLetsGoOfTheButton) {
  int moves = 0;
  device->fail = [&](const std::string& op) -> std::optional<std::string> {
    if (op.starts_with("move") && ++moves == 3) return "simulating input failed: (gone)";
    return std::nullopt;
  };
  expect_error(perform(R"(["drag", 0, 0, 100, 100])"), "simulating input failed: (gone)");
  const auto names = ops();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "button left release");
  EXPECT_EQ(names.back(), "close");
}

// Modifiers are pressed in the order given, each followed by 20 ms, the main key is clicked by its
// virtual key, and the modifiers are released in reverse with the same pauses. The stamp is
// start+1500 when the connection opens and now+400 after success.
TEST_F(Perform, KeyCombinationOrderAndPauses) {
  const int64_t start = now();
  expect_text(perform(R"({"type": "key", "keys": "ctrl+shift+t"})"), "Pressed ctrl+shift+t.");
  EXPECT_EQ(ops(), (Ops{"open", "key press named 0x11", "sleep 20", "key press named 0x10",
                        "sleep 20", "key click vk 0x54", "key release named 0x10", "sleep 20",
                        "key release named 0x11", "sleep 20", "close"}));
  EXPECT_EQ(log->ops()[1].ignore_until, start + 1500);
  EXPECT_EQ(IGNORE_UNTIL_MS, now() + 400);
}

// Every name is resolved before anything is pressed. An unknown name (matching is case-sensitive,
// so Ctrl fails) or a combination with no names leaves only open and close in the log, yet the
// open connection's start+1500 stamp stays.
TEST_F(Perform, KeyNamesAreCheckedBeforeAnyPress) {
  const int64_t start = now();
  expect_error(perform(R"({"type": "key", "keys": "Ctrl+C"})"), "کلید ناشناخته: Ctrl");
  EXPECT_EQ(ops(), (Ops{"open", "close"}));
  EXPECT_EQ(IGNORE_UNTIL_MS, start + 1500);
  expect_error(perform(R"({"type": "key", "keys": "++"})"), "کلیدی داده نشد");

  // A combination no hand makes holds nothing: one key held 249 times, or 60 KB of keys.
  std::string shifts;
  for (int i = 0; i < 249; ++i) shifts += "shift+";
  std::string letters;
  while (letters.size() < 60'000) letters += "a+b+c+d+e+f+g+";
  const std::pair<std::string, std::string> refused[] = {
      {shifts + "a", "ترکیب کلید بیش از ۶ کلید دارد"},
      {letters, "ترکیب کلید بیش از ۶ کلید دارد"},
  };
  for (const auto& [keys, error] : refused) {
    log->clear();
    const auto action = JsonIn{{"type", "key"}, {"keys", keys}};
    expect_error(fake::call(app, "perform", JsonIn{{"action", action}}), error);
    EXPECT_EQ(ops(), (Ops{"open", "close"}));
  }
}

TEST_F(Perform, KeyFailures) {
  // A press fails: the keys down so far are released by the closing.
  device->fail = [](const std::string& op) -> std::optional<std::string> {
    if (op == "key press named 0x10") return "simulating input failed: (no shift)";
    return std::nullopt;
  };
  expect_error(perform(R"(["key", "ctrl+shift+t"])"), "simulating input failed: (no shift)");
  // Here the held ctrl is released by the close, logged as close releases, and with no pauses.
  EXPECT_EQ(ops(), (Ops{"open", "key press named 0x11", "sleep 20", "close releases named 0x11",
                        "close"}));

  // The main key fails: the held keys are still released in reverse, with their pauses.
  log->clear();
  device->fail = [](const std::string& op) -> std::optional<std::string> {
    if (op.starts_with("key click")) return "simulating input failed: (no t)";
    return std::nullopt;
  };
  const int64_t start = now();
  expect_error(perform(R"(["key", "ctrl+shift+t"])"), "simulating input failed: (no t)");
  EXPECT_EQ(ops(), (Ops{"open", "key press named 0x11", "sleep 20", "key press named 0x10",
                        "sleep 20", "key release named 0x10", "sleep 20", "key release named 0x11",
                        "sleep 20", "close"}));
  EXPECT_EQ(IGNORE_UNTIL_MS, start + 1500);  // no +400 after a failure
}

// While WATCHING is on, turning it off counts as a stop. A combination in progress is released in
// reverse with no pauses, and the action answers with the stopped text.
TEST_F(Perform, AStopEndsARunningActionAndLetsGoOfWhatItHolds) {
  constexpr const char* stopped = "The task was stopped before the action was done.";
  // The watcher is on while the agent works; a stop turns it off mid-combination.
  WATCHING = true;
  device->fail = [](const std::string& op) -> std::optional<std::string> {
    if (op == "key press named 0x10") WATCHING = false;
    return std::nullopt;
  };
  expect_error(perform(R"({"type": "key", "keys": "ctrl+shift+t"})"), stopped);
  EXPECT_EQ(ops(), (Ops{"open", "key press named 0x11", "sleep 20", "key press named 0x10",
                        "key release named 0x10", "key release named 0x11", "close"}));

  // A wait ends at the watcher's next period after the stop.
  log->clear();
  device->fail = nullptr;
  WATCHING = true;
  int sleeps = 0;
  int stop_at = 3;
  // Every sleep is counted, and the third one turns the watcher off. The 10 s wait is made of 40
  // ms periods, so it ends after three of them.
  clock->on_sleep = [&] {
    if (++sleeps == stop_at) WATCHING = false;
  };
  expect_error(perform(R"({"type": "wait", "seconds": 10})"), stopped);
  EXPECT_EQ(ops(), (Ops{"open", "sleep 40", "sleep 40", "sleep 40", "close"}));

  // A drag lets go of its button (stopped at its second step: 40 + 40 + 10 ms, 25, 25).
  log->clear();
  WATCHING = true;
  sleeps = 0;
  stop_at = 5;
  expect_error(perform(R"(["drag", 0, 0, 100, 100])"), stopped);
  const auto names = ops();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "button left release");
  clock->on_sleep = nullptr;

  // Without the watcher on (no task watching), nothing counts as a stop.
  log->clear();
  WATCHING = false;
  expect_text(perform(R"({"type": "wait", "seconds": 1})"), "Waited 1 s.");
  EXPECT_EQ(ops(), (Ops{"open", "sleep 1000", "close"}));
}

// on_open clears WATCHING as the device opens, so every kind of action stops before any input; the
// stamp and the cursor keep their reset values.
TEST_F(Perform, AStopWhileTheConnectionOpensLeavesTheActionUndone) {
  const char* actions[] = {
      R"(["click", 640, 360])", R"(["drag", 0, 0, 100, 100])",    R"(["type", "hello"])",
      R"(["key", "ctrl+s"])",   R"(["scroll", 5, 5, "down", 3])", R"(["wait", 1])",
  };
  for (const char* action : actions) {
    log->clear();
    WATCHING = true;
    device->on_open = [] { WATCHING = false; };
    expect_error(perform(action), "The task was stopped before the action was done.");
    EXPECT_EQ(ops(), (Ops{"open", "close"})) << action;
    EXPECT_EQ(IGNORE_UNTIL_MS, 7) << action;
    EXPECT_EQ(LAST_CURSOR_X, -1) << action;
  }
}

// Holds every worker of the blocking pool until it ends: what is sent there meanwhile
// waits, as it may on a busy machine.
class BlockingPoolHeld {
 public:
  // One thread per worker submits a task that blocks until release. The constructor waits up to 20
  // s for every worker to be inside, so anything dispatched afterwards has to queue.
  explicit BlockingPoolHeld(shell::TaskPools& pools) {
    for (unsigned i = 0; i < shell::TaskPools::kBlockingWorkers; ++i) {
      holders_.emplace_back([this, &pools] {
        (void)pools.run_blocking([this] {
          std::unique_lock lock(mu_);
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [this] { return released_; });
        });
      });
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20),
                      [this] { return held_ == shell::TaskPools::kBlockingWorkers; })) {
      ADD_FAILURE() << "the blocking pool's workers were not all held within 20 s";
    }
  }
  // released_ is set under the lock before the notify so no waiting worker misses it, then the
  // submitting threads are joined.
  ~BlockingPoolHeld() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : holders_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // How many workers are blocked inside their task; the constructor waits for it to reach
  // kBlockingWorkers.
  unsigned held_ = 0;
  bool released_ = false;
  std::vector<std::thread> holders_;
};

// perform is dispatched while the pool is held, so it cannot start, and the watch call turning the
// watcher off gets through first. Once the pool frees up, the action finds it was stopped and does
// nothing at all, not even opening the device.
TEST_F(Perform, AStopTheLoopTookAfterTheCallLeavesTheActionUndone) {
  const char* actions[] = {
      R"(["click", 640, 360])", R"(["drag", 0, 0, 100, 100])",    R"(["type", "hello"])",
      R"(["key", "ctrl+s"])",   R"(["scroll", 5, 5, "down", 3])", R"(["wait", 10])",
  };
  for (const char* action : actions) {
    log->clear();
    WATCHING = true;
    std::future<shell::Result<Json>> answer;
    {
      // The page's call, then its stop, taken by the loop before the action can begin.
      BlockingPoolHeld held(app.state<shell::TaskPools>());
      answer = fake::dispatch(app, "perform", JsonIn{{"action", JsonIn::parse(action)}});
      // The watch command with on false is the route a stop takes here, rather than the test
      // writing WATCHING directly.
      ASSERT_TRUE(fake::call(app, "watch", JsonIn{{"on", false}}).has_value());
    }
    expect_error(fake::answer_of(std::move(answer), "perform"),
                 "The task was stopped before the action was done.");
    EXPECT_TRUE(ops().empty()) << action;
    EXPECT_EQ(IGNORE_UNTIL_MS, 7) << action;
    EXPECT_EQ(LAST_CURSOR_X, -1) << action;
  }

  // The other order: asked for after the watcher went off, the action is no task's, and a
  // watcher switched on before it begins does not make it one.
  log->clear();
  std::future<shell::Result<Json>> answer;
  {
    BlockingPoolHeld held(app.state<shell::TaskPools>());
    answer = fake::dispatch(app, "perform", JsonIn{{"action", JsonIn::parse(R"(["wait", 1])")}});
    // The watcher comes on only after the dispatch, so the wait is no task's, and the sleep that
    // clears WATCHING does not stop it.
    WATCHING = true;
    clock->on_sleep = [] { WATCHING = false; };
  }
  expect_text(fake::answer_of(std::move(answer), "perform"), "Waited 1 s.");
  EXPECT_EQ(ops(), (Ops{"open", "sleep 1000", "close"}));
  clock->on_sleep = nullptr;
}

// The device clamps the pointer to bounds, and LAST_CURSOR records the clamped point: click
// 5000,-300 maps to 7500,-450 and stops at 1919,0, and a drag ending at -400,2000 maps to
// -600,3000 and stops at 0,1079.
TEST_F(Perform, ThePointerRecordedIsWhereItStopped) {
  // A desktop of 1920 × 1080: the pointer stops at its edge.
  device->bounds = {{0, 0}, {1919, 1079}};
  fake::FakeInputState pointer_state;
  WatcherStep watcher;
  const std::pair<const char*, PointerPosition> cases[] = {
      {R"(["click", 5000, -300])", {1919, 0}},
      {R"(["double_click", -40, 400])", {0, 600}},
      {R"(["drag", 10, 10, -400, 2000])", {0, 1079}},
      {R"(["scroll", 1500, 900, "up", 1])", {1919, 1079}},
      {R"(["move", 640, 360])", {960, 540}},
  };
  for (const auto& [action, rest] : cases) {
    WATCHING = true;
    ASSERT_TRUE(perform(action).has_value()) << action;
    EXPECT_EQ(device->pointer(), rest) << action;
    EXPECT_EQ(LAST_CURSOR_X, rest.x) << action;
    EXPECT_EQ(LAST_CURSOR_Y, rest.y) << action;
    // Once the action's ignored time is over, the pointer where the action left it is no
    // movement of the person's.
    pointer_state.set_pointer(device->pointer());
    // Moving the clock 1000 ms ahead passes both the 400 ms stamp and any longer one still held.
    clock->advance(1000);
    EXPECT_FALSE(watcher.cycle(pointer_state, *clock).user_activity) << action;
  }
  WATCHING = false;
}

// The text of each typed piece, without the five-character "text " prefix the log puts on it.
std::vector<std::string> typed_pieces(const fake::InputLog& log) {
  std::vector<std::string> out;
  for (const auto& op : log.only("text ")) out.push_back(op.what.substr(5));
  return out;
}

// count_characters counts what a reader sees as one character, so the emoji counts once. The stamp
// is written once, before the first piece, at now+1500 plus 15 ms per character, so "hello" gives
// now+1575.
TEST_F(Perform, TypeCountsCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello", "Typed 5 characters."},
      {"سلام 😀", "Typed 6 characters."},
      {"x", "Typed 1 characters."},
      {"", "Typed 0 characters."},
  };
  for (const auto& [text, answer] : cases) {
    log->clear();
    const auto action = JsonIn{{"type", "type"}, {"text", text}};
    expect_text(fake::call(app, "perform", JsonIn{{"action", action}}), answer);
    std::string typed;
    for (const auto& p : typed_pieces(*log)) typed += p;
    EXPECT_EQ(typed, text);
    // Stamped once, before the first piece.
    const auto first = log->only("text ");
    ASSERT_FALSE(first.empty());
    const int64_t n = count_characters(text);
    EXPECT_EQ(first[0].ignore_until, first[0].now + 1500 + 15 * n);
  }
}

// Fillers and whole clusters alternate until the text reaches 2000 characters, with each cluster's
// byte span recorded. After each piece the joined length must not fall strictly inside any span,
// so no cluster is split across pieces.
TEST_F(Perform, ALongTextIsTypedInPiecesThatPartNoCharacterAndLoseNone) {
  // Each of these is one character to a reader, or letters a joiner holds together.
  const std::vector<std::string> whole = {
      "ی\u200Cخ",                                                    // as in "نمی‌خواهم"
      "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",  // a family
      "\U0001F44D\U0001F3FD",                                        // a skin tone
      "\U0001F1EE\U0001F1F7",                                        // a flag
      "e\u0301\u0302",                                               // accents
      "1\uFE0F\u20E3",                                               // a keycap
      "\r\n",
      "\u1100\u1161\u11A8",  // Hangul jamo
      "\u0915\u094D\u0937",  // a Devanagari conjunct
  };
  const std::string fillers[] = {"a", " ", "中文", "ab ", "نمی", "x y z ", "واهم 😀"};
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;  // where each whole one lies in the text
  // The loop checks the character count, not bytes, so the clusters of several code points make
  // the text much longer in bytes.
  for (int i = 0; count_characters(text) < 2'000; ++i) {
    text += fillers[i % std::size(fillers)];
    const auto& w = whole[static_cast<size_t>(i) % whole.size()];
    spans.emplace_back(text.size(), text.size() + w.size());
    text += w;
  }
  const auto action = JsonIn{{"type", "type"}, {"text", text}};
  expect_text(fake::call(app, "perform", JsonIn{{"action", action}}),
              fmt::format("Typed {} characters.", count_characters(text)));

  const auto pieces = typed_pieces(*log);
  ASSERT_GT(pieces.size(), 50u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(count_characters(p), TYPE_PIECE_MOST_CHARS) << p;
    joined += p;
    // No cut inside a whole one.
    for (const auto& [from, to] : spans) {
      EXPECT_FALSE(joined.size() > from && joined.size() < to)
          << "cut inside \"" << text.substr(from, to - from) << "\" after \"" << p << "\"";
    }
  }
  EXPECT_EQ(joined, text);
}

TEST_F(Perform, AStopEndsALongTypeBetweenItsPieces) {
  // A stop taken while the third piece goes out: nothing is typed after it.
  WATCHING = true;
  int pieces = 0;
  device->fail = [&](const std::string& op) -> std::optional<std::string> {
    if (op.starts_with("text ") && ++pieces == 3) WATCHING = false;
    return std::nullopt;
  };
  std::string text;
  while (text.size() < 60'000) text += "Hello, سلام! ";
  const auto action = JsonIn{{"type", "type"}, {"text", text}};
  expect_error(fake::call(app, "perform", JsonIn{{"action", action}}),
               "The task was stopped before the action was done.");
  const auto typed = typed_pieces(*log);
  ASSERT_EQ(typed.size(), 3u);
  size_t characters = 0;
  for (const auto& p : typed) characters += count_characters(p);
  // Each piece holds at most TYPE_PIECE_MOST_CHARS characters, so three pieces give at most three
  // times that.
  EXPECT_LE(characters, 3 * TYPE_PIECE_MOST_CHARS);
  EXPECT_TRUE(text.starts_with(typed[0] + typed[1] + typed[2]));
  EXPECT_EQ(ops().back(), "close");
  // The stop is noticed only after the third piece has been sent, so that piece is the last input
  // before close.
  EXPECT_EQ(ops()[ops().size() - 2], "text " + typed[2]);
}

// The null byte is found anywhere in the text before any piece is typed, yet the stamp for the
// whole text, start+1500+15n, has already been written.
TEST_F(Perform, TypeRefusesNul) {
  // Anywhere in the text, also past its first pieces: nothing is typed.
  const std::pair<std::string, int64_t> cases[] = {
      {std::string("a\0b", 3), 3},
      {std::string(100, 'x') + '\0', 101},
  };
  for (const auto& [text, n] : cases) {
    log->clear();
    const int64_t start = now();
    const auto action = JsonIn{{"type", "type"}, {"text", text}};
    expect_error(fake::call(app, "perform", JsonIn{{"action", action}}),
                 "you tried to simulate invalid input: (the text contained a null byte)");
    EXPECT_EQ(IGNORE_UNTIL_MS, start + 1500 + 15 * n);
    EXPECT_EQ(ops(), (Ops{"open", "close"}));
  }
}

// After a failed move the cursor globals stay at -1, the stamp stays at the pre-move start+800,
// and the failed move does not appear in the log.
TEST_F(Perform, FailedMoveKeepsTheCursor) {
  device->fail = [](const std::string& op) -> std::optional<std::string> {
    if (op.starts_with("move")) return "simulating input failed: (no pointer)";
    return std::nullopt;
  };
  const int64_t start = now();
  expect_error(perform(R"({"type": "move", "x": 10, "y": 10})"),
               "simulating input failed: (no pointer)");
  EXPECT_EQ(LAST_CURSOR_X, -1);
  EXPECT_EQ(LAST_CURSOR_Y, -1);
  EXPECT_EQ(IGNORE_UNTIL_MS, start + 800);  // no pause and no +400
  EXPECT_EQ(ops(), (Ops{"open", "close"}));
}

// The connection never opens: nothing is logged and the stamp stays at its reset value.
TEST_F(Perform, ConnectionThatDoesNotOpen) {
  device->fail_open = "simulating input failed: (cannot open the X display)";
  expect_error(perform(R"(["wait", 1])"), "simulating input failed: (cannot open the X display)");
  EXPECT_EQ(IGNORE_UNTIL_MS, 7);
  EXPECT_TRUE(ops().empty());
}

// Every device operation after open replaces the stored geometry with a 10x10 one. The drag's end
// still maps 1280,720 to 1920,1080, using the geometry read when the action began.
TEST_F(Perform, UsesTheGeometryCopiedAtTheStart) {
  // A capture finishing during the action does not change its mapping.
  device->fail = [this](const std::string& op) -> std::optional<std::string> {
    if (op == "open") return std::nullopt;
    app.app_state().capture_geometry.set(CaptureGeometry{10, 10, 0, 0, 10, 10});
    return std::nullopt;
  };
  expect_text(perform(R"(["drag", 0, 0, 1280, 720])"), "Dragged from (0, 0) to (1280, 720).");
  EXPECT_EQ(log->only("move").back().what, "move 1920,1080");
}

}  // namespace
}  // namespace velmar
