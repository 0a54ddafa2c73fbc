// The double Escape in the real program: the person's two presses stop a task however short
// they are and whenever they come, while the service holds a step (the watcher has only
// just come on) and while the program's own input is under way. The program runs with its
// watcher thread in a child of this binary, since that thread lasts as long as the process.

#include "desktop/engine_support.hpp"
#include "desktop/files_support.hpp"
#include "fakes/fake_files.hpp"

#include <future>
#include <string>
#include <vector>

#include "app/see_act/watcher.hpp"
#include "platform/clock.hpp"
#include "platform/linux/linux_backends.hpp"
#include "shell/thread.hpp"

// Last: its macros clash with the headers above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmar {
namespace {

using namespace engine;
using namespace std::chrono_literals;

TEST(EscapeStop, EveryPairOfPressesStopsATask) {
  auto run = files_test::run_tests_in_child("DISABLED_EscapeStopChild.*", {}, 300s);
  EXPECT_EQ(run.code, 0) << run.output;
}

// The tests below run only inside the child started above.

class DISABLED_EscapeStopChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TestHome>("velmar-escape");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    standin_ = std::make_unique<Standin>();
    ASSERT_FALSE(standin_->url().empty());
    app_ = start_program(standin_->url(), std::make_shared<fake::FakeCredentialStore>()).release();
    ASSERT_TRUE(app_) << "the program did not start";
    ASSERT_TRUE(shell::spawn_detached([app = app_] { watch_input_loop(*app); }));
    ASSERT_TRUE(pump_until([] { return window(*app_, "agent").listening("agent-stop"); }));
    agent_js("localStorage.setItem('consent', '1'); return true;");
  }

  static JsonIn agent_js(const std::string& body) { return run_js(*app_, "agent", body); }

  // The person's two presses of Escape, each held that long, 120 ms apart, from a client
  // of their own; the loop runs meanwhile.
  static void press_twice(std::chrono::milliseconds held) {
    auto pair = std::async(std::launch::async, [held] {
      Display* person = XOpenDisplay(nullptr);
      if (!person) return false;
      const unsigned escape = XKeysymToKeycode(person, XK_Escape);
      for (int press = 0; press < 2; ++press) {
        if (press) std::this_thread::sleep_for(120ms);
        XTestFakeKeyEvent(person, escape, True, CurrentTime);
        XSync(person, False);
        std::this_thread::sleep_for(held);
        XTestFakeKeyEvent(person, escape, False, CurrentTime);
        XSync(person, False);
      }
      XCloseDisplay(person);
      return true;
    });
    ASSERT_TRUE(pump_until([&] { return pair.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_TRUE(pair.get()) << "no display for the person's keyboard";
  }

  static inline std::unique_ptr<TestHome> home_;
  static inline std::unique_ptr<Standin> standin_;
  static inline GtkApp* app_ = nullptr;  // lives on with the watcher thread
};

TEST_F(DISABLED_EscapeStopChild, QuickTapsAndHoldsWithAStepHeldAndWithNone) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    bool step_held;
  };
  const Case cases[] = {
      {"1 ms taps while the service holds the step", 1ms, true},
      {"120 ms holds while the service holds the step", 120ms, true},
      {"1 ms taps during the program's own action", 1ms, false},
      {"120 ms holds during the program's own action", 120ms, false},
  };
  int tasks = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string task = "task-" + std::to_string(++tasks);
      JsonIn steps = JsonIn::array();
      const JsonIn wait = {{"status", "running"}, {"action", {{"type", "wait"}, {"seconds", 2}}}};
      if (c.step_held) {
        steps.push_back({{"hold", task}, {"body", wait}});
      } else {
        for (int i = 0; i < 30; ++i) steps.push_back({{"body", wait}});
      }
      standin_->control("POST", "/__control/script", JsonIn{{"step", steps}}.dump());
      ASSERT_TRUE(app_->emit_to("agent", "agent-start",
                                Json{{"goal", "یک کار طولانی روی کامپیوتر"},
                                     {"key", "vlm_test" + std::string(40, 'a')}}));
      ASSERT_TRUE(pump_until([&] { return !standin_->steps_of(task).empty(); }, 30s))
          << "the task never asked for a step";
      if (!c.step_held) {
        // A wait under way: the program's own input has pushed the ignored time ahead.
        auto clock = make_system_clock();
        ASSERT_TRUE(pump_until([&] { return IGNORE_UNTIL_MS - now_ms(*clock) > 1000; }, 30s))
            << "no action came";
      }
      press_twice(c.held);
      // The stop reaches the service with its reason (the page forgets it once the task
      // has ended, which may come first).
      EXPECT_TRUE(pump_until([&] { return standin_->stop_reason(task) == "hotkey"; }, 5s))
          << "the double Escape did not stop " << task;
      if (c.step_held) {
        standin_->control("POST", "/__control/release", JsonIn{{"hold", task}}.dump());
      }
      if (agent_js("return S.busy && !S.stop;") == true) {
        agent_js("requestStop('user'); return true;");
      }
      ASSERT_TRUE(pump_until([] { return agent_js("return S.busy;") == false; }, 60s));
    }
  }
}

}  // namespace
}  // namespace velmar
