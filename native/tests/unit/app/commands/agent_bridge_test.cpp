/*
 * Tests the commands that pass goals and progress between the agent window and the main window,
 * place the agent window, and remember and restore the foreground window. Each test drives a
 * FakeApp through fake::call and checks three things: the answer, the emitted events (target
 * window, event name, payload), and the window operations the fake records in order. Some state
 * outlives a single call, such as the WATCHING flag, task_in_hand, the held closing record and the
 * remembered front window. Several tests therefore run a sequence of calls and check that state
 * between them. Error texts are compared whole, so any wording change in a command must be
 * repeated here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/see_act/watcher.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_foreground.hpp"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The whole error text answered for a refused goal.
const std::string kGoalText = "کار را کوتاه و روشن بنویس";
// The whole error text answered for a refused key.
const std::string kKeyText = "کلید نامعتبر است";
// A key the check accepts: the test prefix followed by exactly 40 characters, all hex digits in
// either case.
const std::string kKey = "vlm_test0123456789abcdefABCDEF0123456789abcdef01";

// Concatenates n copies; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A monitor named "m" at position (x, y) with physical size w by h; the commands divide these by
// the scale to get logical units.
shell::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0) {
  return {"m", {x, y}, {w, h}, scale};
}

// agent_start

struct GoalCase {
  std::string name;
  std::string goal;
  std::optional<std::string> sent;  // the trimmed goal, or nothing when refused
};

// The cases fix the rule. Unicode white space is trimmed from both ends (the 0x09–0x0D controls,
// U+0085, U+00A0, U+3000 and the others listed, but not U+200B). The rest must hold 3 to 2000
// scalar values, whatever its byte length. So two 4-byte emoji (8 bytes, 2 values) are refused,
// and 2000 copies of a 2-byte letter (4000 bytes) pass.
TEST(AgentStart, TrimsWhiteSpaceAndCountsScalarValues) {
  const std::string persian = "س";
  const std::vector<GoalCase> cases = {
      {"two letters in spaces", "  ab  ", std::nullopt},
      {"three letters in spaces", "  abc  ", "abc"},
      {"inner white space stays", "\ta  b\u3000c\n", "a  b\u3000c"},
      {"empty", "", std::nullopt},
      {"only ideographic and no-break spaces", "\u3000 \u00a0\u3000", std::nullopt},
      {"non-ASCII white space around",
       "\u3000\u00a0\u1680\u2000abc\u200a\u2028\u2029\u202f\u205f\u0085", "abc"},
      {"controls 09 to 0D", "\t\n\v\f\rabc\r\n", "abc"},
      {"zero width space is not white space", "\u200bab", "\u200bab"},
      {"two scalar values of four bytes each", "\U0001F600\U0001F600", std::nullopt},
      {"three scalar values, one outside the BMP", "ab\U0001F600", "ab\U0001F600"},
      {"2000 Persian letters", repeat(persian, 2000), repeat(persian, 2000)},
      {"2000 letters in spaces", " \u3000" + repeat("x", 2000) + "\u00a0 ", repeat("x", 2000)},
      {"2001 Persian letters", repeat(persian, 2001), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    auto r = fake::call(app, "agent_start", {{"goal", c.goal}, {"key", kKey}}, "main");
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Success answers JSON null and emits one agent-start event to the agent window carrying the
      // trimmed goal.
      EXPECT_EQ(*r, Json(nullptr));
      auto events = app.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "agent");
      EXPECT_EQ(events[0].event, "agent-start");
      EXPECT_EQ(events[0].payload["goal"], *c.sent);
    } else {
      // A refused goal answers the goal error and emits nothing at all.
      EXPECT_EQ(r, std::unexpected(kGoalText));
      EXPECT_THAT(app.events(), IsEmpty());
    }
  }
}

TEST(AgentStart, PayloadHasGoalThenKey) {
  fake::FakeApp app;
  ASSERT_TRUE(fake::call(app, "agent_start", {{"goal", " سلام دنیا "}, {"key", kKey}}, "main"));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dump fixes the key order, goal before key, and shows the goal trimmed of its
  // surrounding spaces.
  EXPECT_EQ(events[0].payload.dump(), R"({"goal":"سلام دنیا","key":")" + kKey + R"("})");
}

TEST(AgentStart, ChecksTheGoalBeforeTheKey) {
  struct Case {
    std::string name, goal, key;
    std::optional<std::string> error;
  };
  // Together these fix the key rule: a lowercase live or test prefix, then exactly 40 hex digits
  // in either case, with no surrounding spaces. A multi-byte digit giving the right byte length (8
  // + 38 + 2 = 48) is still refused. The first case shows the goal is checked first: a short goal
  // with a bad key answers the goal error.
  const std::vector<Case> cases = {
      {"short goal, malformed key", "ab", "nope", kGoalText},
      {"valid goal, empty key", "abc", "", kKeyText},
      {"key with a trailing space", "abc", kKey + " ", kKeyText},
      {"key with a leading space", "abc", " " + kKey.substr(1), kKeyText},
      {"live prefix, mixed case", "abc", "vlm_live" + repeat("aB3f", 10), std::nullopt},
      {"39 digits", "abc", "vlm_live" + repeat("a", 39), kKeyText},
      {"41 digits", "abc", "vlm_live" + repeat("a", 41), kKeyText},
      {"a g among the digits", "abc", "vlm_live" + repeat("a", 39) + "g", kKeyText},
      {"prefix in upper case", "abc", "VLM_LIVE" + repeat("a", 40), kKeyText},
      {"unknown prefix", "abc", "vlm_prod" + repeat("a", 40), kKeyText},
      {"48 bytes with non-ASCII digits", "abc", "vlm_live" + repeat("a", 38) + "٠", kKeyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    auto r = fake::call(app, "agent_start", {{"goal", c.goal}, {"key", c.key}}, "main");
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error));
      EXPECT_THAT(app.events(), IsEmpty());
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(app.events().size(), 1u);
      EXPECT_EQ(app.events()[0].payload["key"], c.key);
    }
  }
}

TEST(AgentStartAndStop, AnswerTheEmitFailure) {
  fake::FakeApp app;
  // Both commands answer the emit failure's text unchanged.
  app.fail_emit = "the event loop is gone";
  EXPECT_EQ(fake::call(app, "agent_start", {{"goal", "abc"}, {"key", kKey}}, "main"),
            std::unexpected(std::string("the event loop is gone")));
  EXPECT_EQ(fake::call(app, "agent_stop", JsonIn::object(), "main"),
            std::unexpected(std::string("the event loop is gone")));
}

TEST(AgentStop, SendsNullToTheAgentWindow) {
  fake::FakeApp app;
  // WATCHING is a global flag; setting it first shows that agent_stop clears it.
  WATCHING = true;
  EXPECT_EQ(fake::call(app, "agent_stop", JsonIn::object(), "main"), Json(nullptr));
  EXPECT_FALSE(WATCHING) << "the watcher goes off, which ends an input action under way";
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "agent");
  EXPECT_EQ(events[0].event, "agent-stop");
  EXPECT_TRUE(events[0].payload.is_null());
}

// report

TEST(Report, MovesTheMainWindowAndForwardsEveryRecordUnchanged) {
  struct Case {
    JsonIn detail;
    std::vector<std::string> ops;
  };
  // Only the exact lowercase types change the main window: started minimizes it, while done and
  // error unminimize, show and focus it. Any other detail moves nothing: "Done", a number type, a
  // missing type, or a detail that isn't an object. Every detail still reaches main as an agent
  // event with an identical dump.
  const std::vector<Case> cases = {
      {{{"type", "started"}}, {"minimize"}},
      {{{"type", "done"}, {"status", "completed"}, {"summary", "تمام"}},
       {"unminimize", "show", "focus"}},
      {{{"type", "error"}, {"text", "خطا"}}, {"unminimize", "show", "focus"}},
      {{{"type", "status"}, {"text", "…"}}, {}},
      {{{"type", "Done"}}, {}},
      {{{"type", 5}}, {}},
      {{{"text", "no type"}}, {}},
      {JsonIn("done"), {}},
      {JsonIn(nullptr), {}},
      {JsonIn::array({"started"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail.dump());
    fake::FakeApp app;
    auto main = app.add_window("main");
    EXPECT_EQ(fake::call(app, "report", {{"detail", c.detail}}), Json(nullptr));
    EXPECT_EQ(main->ops(), c.ops);
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].event, "agent");
    EXPECT_EQ(events[0].payload.dump(), c.detail.dump());
  }
}

TEST(Report, AClosingRecordIsHeldForAMainPageLoadedAgainUntilTheNextTaskStarts) {
  const JsonIn done = {{"type", "done"}, {"status", "stopped"}, {"summary", "کار متوقف شد."}};
  const JsonIn error = {{"type", "error"}, {"text", "شروع نشد؛ دوباره بفرست."}};
  fake::FakeApp app;
  app.add_window("main");
  // Reads the record held for a reload of main's agent event, if any.
  auto held = [&] { return app.take_held_event("main", "agent"); };
  ASSERT_TRUE(fake::call(app, "agent_start", {{"goal", "abc"}, {"key", kKey}}, "main"));
  // A start that succeeds marks a task as in hand.
  EXPECT_TRUE(app.app_state().task_in_hand);
  // Started and status records aren't closing: nothing is held and the task stays in hand.
  for (const JsonIn& d : {JsonIn{{"type", "started"}}, JsonIn{{"type", "status"}, {"text", "…"}}}) {
    ASSERT_TRUE(fake::call(app, "report", {{"detail", d}}));
    EXPECT_EQ(held(), std::nullopt) << d;
    EXPECT_TRUE(app.app_state().task_in_hand) << d;
  }
  // Done and error are closing records. Each is held verbatim and clears task_in_hand, and the
  // flag is set again before each so that both clear it.
  for (const JsonIn& d : {done, error}) {
    app.app_state().task_in_hand = true;
    ASSERT_TRUE(fake::call(app, "report", {{"detail", d}}));
    EXPECT_EQ(held(), d.dump()) << d;
    EXPECT_FALSE(app.app_state().task_in_hand) << d;
  }
  // A start not sent leaves it held; the next task's start forgets it.
  ASSERT_TRUE(fake::call(app, "report", {{"detail", done}}));
  // A start whose emit fails, and one refused for a two-letter goal, take no task in hand and keep
  // the held record.
  app.fail_emit = "the event loop is gone";
  EXPECT_FALSE(fake::call(app, "agent_start", {{"goal", "abc"}, {"key", kKey}}, "main"));
  EXPECT_FALSE(app.app_state().task_in_hand);
  app.fail_emit.reset();
  EXPECT_FALSE(fake::call(app, "agent_start", {{"goal", "ab"}, {"key", kKey}}, "main"));
  EXPECT_FALSE(app.app_state().task_in_hand);
  EXPECT_EQ(held(), done.dump());
  ASSERT_TRUE(fake::call(app, "report", {{"detail", done}}));
  // Only a start that succeeds forgets the held record.
  ASSERT_TRUE(fake::call(app, "agent_start", {{"goal", "abc"}, {"key", kKey}}, "main"));
  EXPECT_EQ(held(), std::nullopt);
}

TEST(Report, WithoutMainWindowDropsTheRecord) {
  fake::FakeApp app;
  // Without a main window the answer is an error and no event goes out.
  EXPECT_EQ(fake::call(app, "report", {{"detail", {{"type", "done"}}}}),
            std::unexpected(std::string("no main window")));
  EXPECT_THAT(app.events(), IsEmpty());
}

TEST(Report, FailedWindowOperationsAreIgnored) {
  fake::FakeApp app;
  auto main = app.add_window("main");
  // A failing unminimize is skipped: show and focus still run, the record is forwarded, and the
  // answer is null.
  main->fail_op["unminimize"] = "gone";
  EXPECT_EQ(fake::call(app, "report", {{"detail", {{"type", "done"}}}}), Json(nullptr));
  EXPECT_THAT(main->ops(), ElementsAre("show", "focus"));
  EXPECT_EQ(app.events().size(), 1u);
}

TEST(Report, EmitFailureIsAnsweredAfterTheWindowOperations) {
  fake::FakeApp app;
  auto main = app.add_window("main");
  // The window operations run before the emit: minimize is recorded even though the emit then
  // fails and its text becomes the answer.
  app.fail_emit = "emit failed";
  EXPECT_EQ(fake::call(app, "report", {{"detail", {{"type", "started"}}}}),
            std::unexpected(std::string("emit failed")));
  EXPECT_THAT(main->ops(), ElementsAre("minimize"));
}

// set_mode

struct ModeCase {
  std::string name;
  shell::Monitor monitor;
  std::string mode;
  std::vector<std::string> ops;
};

TEST(SetMode, PlacesTheFaceOnTheWindowsMonitor) {
  // Sizes and positions are logical: a dialog is 540x660 and a bar 520x60, centred horizontally
  // and 12 below the monitor's logical top. Scale 1: (1920 - 540) / 2 = 690. Scale 1.5: 2880 / 1.5
  // = 1920 gives the same numbers. A monitor at (2880, 1620) has logical origin (1920, 1080), so
  // 1920 + 690 = 2610 and 1080 + 12 = 1092. Width 1365 gives (1365 - 520) / 2 = 422.5. A 600-tall
  // monitor shrinks the dialog to 540. Only the dialog takes focus, and any mode other than exact
  // "dialog" or "hidden" is a bar.
  const std::vector<ModeCase> cases = {
      {"dialog at scale 1",
       monitor(0, 0, 1920, 1080),
       "dialog",
       {"size 540x660", "position 690x12", "show", "focus", "always_on_top 1"}},
      {"bar at scale 1",
       monitor(0, 0, 1920, 1080),
       "bar",
       {"size 520x60", "position 700x12", "show", "always_on_top 1"}},
      {"dialog at scale 1.5",
       monitor(0, 0, 2880, 1620, 1.5),
       "dialog",
       {"size 540x660", "position 690x12", "show", "focus", "always_on_top 1"}},
      {"bar at scale 1.5",
       monitor(0, 0, 2880, 1620, 1.5),
       "bar",
       {"size 520x60", "position 700x12", "show", "always_on_top 1"}},
      {"dialog on a monitor 600 tall",
       monitor(0, 0, 1920, 600),
       "dialog",
       {"size 540x540", "position 690x12", "show", "focus", "always_on_top 1"}},
      {"bar on a monitor left of the primary",
       monitor(-1920, 0, 1920, 1080),
       "bar",
       {"size 520x60", "position -1220x12", "show", "always_on_top 1"}},
      {"bar on an odd logical width",
       monitor(0, 0, 1365, 768),
       "bar",
       {"size 520x60", "position 422.5x12", "show", "always_on_top 1"}},
      {"dialog on a monitor below, scale 1.5",
       monitor(2880, 1620, 2880, 1620, 1.5),
       "dialog",
       {"size 540x660", "position 2610x1092", "show", "focus", "always_on_top 1"}},
      {"capitalised hidden is a bar",
       monitor(0, 0, 1920, 1080),
       "Hidden",
       {"size 520x60", "position 700x12", "show", "always_on_top 1"}},
      {"empty mode is a bar",
       monitor(0, 0, 1920, 1080),
       "",
       {"size 520x60", "position 700x12", "show", "always_on_top 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    auto agent = app.add_window("agent");
    agent->monitor = c.monitor;
    // Set so that any use of the primary would give other numbers than the expected ones.
    app.primary = monitor(0, 0, 800, 600);  // never used while the window knows its monitor
    EXPECT_EQ(fake::call(app, "set_mode", {{"mode", c.mode}}), Json(nullptr));
    EXPECT_EQ(agent->ops(), c.ops);
  }
}

TEST(SetMode, FrameworkTurnsTheDialogIntoPhysicalPixels) {
  fake::FakeApp app;
  auto agent = app.add_window("agent");
  agent->monitor = monitor(0, 0, 2880, 1620, 1.5);
  agent->scale = 1.5;
  ASSERT_EQ(fake::call(app, "set_mode", {{"mode", "dialog"}}), Json(nullptr));
  // The fake window multiplies the logical values by its own scale 1.5: 540x660 becomes 810x990,
  // and 690x12 becomes 1035x18.
  EXPECT_EQ(agent->size, (shell::PhysicalSize{810, 990}));
  EXPECT_EQ(agent->position, (shell::PhysicalPosition{1035, 18}));
}

TEST(SetMode, BarIsShownOnlyWhenHidden) {
  fake::FakeApp app;
  auto agent = app.add_window("agent");
  agent->monitor = monitor(0, 0, 1920, 1080);
  agent->visible = true;
  // An already visible window gets no show.
  EXPECT_EQ(fake::call(app, "set_mode", {{"mode", "bar"}}), Json(nullptr));
  EXPECT_THAT(agent->ops(), ElementsAre("size 520x60", "position 700x12", "always_on_top 1"));
}

TEST(SetMode, HiddenOnlyHidesEvenWithoutAMonitor) {
  fake::FakeApp app;
  auto agent = app.add_window("agent");
  agent->visible = true;
  // Hiding needs no monitor, and a failed hide answers its text.
  EXPECT_EQ(fake::call(app, "set_mode", {{"mode", "hidden"}}), Json(nullptr));
  EXPECT_THAT(agent->ops(), ElementsAre("hide"));
  agent->fail_op["hide"] = "loop gone";
  EXPECT_EQ(fake::call(app, "set_mode", {{"mode", "hidden"}}),
            std::unexpected(std::string("loop gone")));
}

TEST(SetMode, FallsBackToThePrimaryMonitor) {
  fake::FakeApp app;
  auto agent = app.add_window("agent");
  app.primary = monitor(-1920, 0, 1920, 1080);
  // With no monitor for the window, the primary's origin is used: -1920 + 700 = -1220.
  EXPECT_EQ(fake::call(app, "set_mode", {{"mode", "bar"}}), Json(nullptr));
  EXPECT_THAT(agent->ops(),
              ElementsAre("size 520x60", "position -1220x12", "show", "always_on_top 1"));
}

TEST(SetMode, MonitorFailuresLeaveTheWindowUnchanged) {
  struct Case {
    std::string name;
    bool window_lookup_fails, primary_lookup_fails, primary_known;
    std::string error;
  };
  // Each way of not finding a monitor answers its error before any window operation, for both
  // modes.
  const std::vector<Case> cases = {
      {"no monitor known", false, false, false, "no monitor"},
      {"window's monitor lookup fails", true, false, true, "window lookup failed"},
      {"primary lookup fails", false, true, true, "primary lookup failed"},
  };
  for (const auto& c : cases) {
    for (std::string mode : {"bar", "dialog"}) {
      SCOPED_TRACE(c.name + " / " + mode);
      fake::FakeApp app;
      auto agent = app.add_window("agent");
      if (c.window_lookup_fails) agent->fail_op["current_monitor"] = "window lookup failed";
      if (c.primary_lookup_fails) app.fail_monitor_query = "primary lookup failed";
      if (c.primary_known) app.primary = monitor(0, 0, 1920, 1080);
      EXPECT_EQ(fake::call(app, "set_mode", {{"mode", mode}}), std::unexpected(c.error));
      EXPECT_THAT(agent->ops(), IsEmpty());
    }
  }
}

TEST(SetMode, FirstFailedOperationEndsTheCall) {
  struct Case {
    std::string mode, failing;
    std::vector<std::string> ops;
  };
  // Operations run in the order size, position, show, focus (dialog only), always_on_top. The
  // first failure ends the call with its text, and the failed operation is not recorded, so each
  // list holds only those that came before it.
  const std::vector<Case> cases = {
      {"dialog", "size", {}},
      {"dialog", "position", {"size 540x660"}},
      {"dialog", "show", {"size 540x660", "position 690x12"}},
      {"dialog", "focus", {"size 540x660", "position 690x12", "show"}},
      {"dialog", "always_on_top", {"size 540x660", "position 690x12", "show", "focus"}},
      {"bar", "size", {}},
      {"bar", "position", {"size 520x60"}},
      {"bar", "show", {"size 520x60", "position 700x12"}},
      {"bar", "always_on_top", {"size 520x60", "position 700x12", "show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.failing);
    fake::FakeApp app;
    auto agent = app.add_window("agent");
    agent->monitor = monitor(0, 0, 1920, 1080);
    agent->fail_op[c.failing] = "the event loop is gone";
    EXPECT_EQ(fake::call(app, "set_mode", {{"mode", c.mode}}),
              std::unexpected(std::string("the event loop is gone")));
    EXPECT_EQ(agent->ops(), c.ops);
  }
}

TEST(SetMode, FailedVisibilityQuerySkipsTheShowOnly) {
  fake::FakeApp app;
  auto agent = app.add_window("agent");
  agent->monitor = monitor(0, 0, 1920, 1080);
  agent->fail_op["is_visible"] = "no answer";
  // A failed visibility query is no error: the show is skipped and the other operations run.
  EXPECT_EQ(fake::call(app, "set_mode", {{"mode", "bar"}}), Json(nullptr));
  EXPECT_THAT(agent->ops(), ElementsAre("size 520x60", "position 700x12", "always_on_top 1"));
}

// remember_front / restore_front

struct FrontFixture : ::testing::Test {
  // Installs the fakes in the app's platform so the front commands use them; tests replace or
  // clear them to cause failures.
  FrontFixture() {
    app.platform().foreground = foreground;
    app.platform().clock = clock;
  }
  shell::Result<Json> call(const std::string& cmd) {
    return fake::call(app, cmd, JsonIn::object());
  }
  fake::FakeApp app;
  std::shared_ptr<fake::FakeForeground> foreground = std::make_shared<fake::FakeForeground>();
  std::shared_ptr<fake::FakeClock> clock = std::make_shared<fake::FakeClock>();
};

TEST_F(FrontFixture, RestoreBeforeAnyRememberAnswersAtOnce) {
  // With nothing remembered, restore raises nothing and doesn't pause.
  EXPECT_EQ(call("restore_front"), Json(nullptr));
  EXPECT_THAT(foreground->raised(), IsEmpty());
  EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(FrontFixture, RestoreRaisesTheRememberedWindowEachTimeWithAPause) {
  foreground->set_front(42);
  EXPECT_EQ(call("remember_front"), Json(nullptr));
  EXPECT_EQ(app.app_state().front_window.get(), NativeWindowHandle{42});
  foreground->set_front(7);
  // Each restore raises the remembered 42, not the window now in front, and pauses 250 ms; the
  // stored handle stays for later restores.
  EXPECT_EQ(call("restore_front"), Json(nullptr));
  EXPECT_EQ(call("restore_front"), Json(nullptr));
  EXPECT_THAT(foreground->raised(), ElementsAre(42, 42));
  EXPECT_THAT(clock->sleeps(), ElementsAre(250, 250));
  EXPECT_EQ(app.app_state().front_window.get(), NativeWindowHandle{42});
}

TEST_F(FrontFixture, RememberWithNothingInFrontForgetsTheEarlierWindow) {
  // Both an empty answer and handle 0 count as nothing in front: remember then clears the stored
  // window, and a later restore raises nothing and doesn't pause.
  for (std::optional<NativeWindowHandle> none :
       {std::optional<NativeWindowHandle>{}, std::optional<NativeWindowHandle>{0}}) {
    foreground->set_front(42);
    ASSERT_EQ(call("remember_front"), Json(nullptr));
    foreground->set_front(none);
    EXPECT_EQ(call("remember_front"), Json(nullptr));
    EXPECT_EQ(app.app_state().front_window.get(), std::nullopt);
    EXPECT_EQ(call("restore_front"), Json(nullptr));
  }
  EXPECT_THAT(foreground->raised(), IsEmpty());
  EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(FrontFixture, FailedBlockingTaskLeavesTheStoredWindowAndSkipsThePause) {
  foreground->set_front(42);
  ASSERT_EQ(call("remember_front"), Json(nullptr));
  foreground->fail = "no display";
  // A foreground failure is answered as "task panicked: " plus its text. The stored window is
  // kept, and a failed restore skips the pause.
  EXPECT_EQ(call("remember_front"), std::unexpected(std::string("task panicked: no display")));
  EXPECT_EQ(app.app_state().front_window.get(), NativeWindowHandle{42});
  EXPECT_EQ(call("restore_front"), std::unexpected(std::string("task panicked: no display")));
  EXPECT_THAT(clock->sleeps(), IsEmpty());
  EXPECT_EQ(app.app_state().front_window.get(), NativeWindowHandle{42});
}

TEST_F(FrontFixture, MissingFacilitiesAreClearErrors) {
  app.platform().foreground = nullptr;
  EXPECT_FALSE(call("remember_front").has_value());
  // A window is stored so that the missing facility, not an empty memory, is what restore fails
  // on; restore needs both the foreground and the clock.
  app.app_state().front_window.set(42);
  EXPECT_FALSE(call("restore_front").has_value());
  app.platform().foreground = foreground;
  app.platform().clock = nullptr;
  EXPECT_FALSE(call("restore_front").has_value());
}

}  // namespace
}  // namespace velmar
