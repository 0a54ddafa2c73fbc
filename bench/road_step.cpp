// The local share of one step of a computer task in the real program against the stand-in
// service: from one `capture` to the next, less the pauses the runner and the input actions
// prescribe (the page's 700 ms after an action, the 90 ms after a pointer move) and less the
// stand-in's own time (timed inside the stand-in, from the whole request body received to
// the answer sent). The upload of the step body is local time. The task cycles through a
// pointer move, a click (with its element inspection) and a typed text. Beside it, where
// the time goes (the native commands and the page's step request), and the floors: a bridge
// call that does nothing (`platform_name`) and a tiny service call from the same page.
//   scripts/with-desktop build/bench_road_step [STEPS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/see_act/capture.hpp"
#include "desktop/engine_support.hpp"
#include "desktop/helpers/step_timing.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"

namespace {

using namespace velmar;
using namespace velmar::engine;

void line(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-48s (none)\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-48s min %7.2f   median %7.2f   max %7.2f ms   (%zu)\n", what, v.front(),
              v[v.size() / 2], v.back(), v.size());
}

// The pauses an action prescribes: the page's after every input action, and the input
// action's own (a click moves the pointer first).
constexpr double kPagePauseMs = 700;
double action_pause_ms(const std::string& type) {
  return type == "move" || type == "click" ? 90 : 0;
}

// The program's own accessibility facility, each query timed where the step asks it.
class TimedAccessibility : public Accessibility {
 public:
  explicit TimedAccessibility(std::shared_ptr<Accessibility> real) : real_(std::move(real)) {}
  bool focused_is_password() override {
    const auto t = std::chrono::steady_clock::now();
    const bool yes = real_->focused_is_password();
    note(password_, t);
    return yes;
  }
  ElementInfo element_at_point(int32_t x, int32_t y) override {
    const auto t = std::chrono::steady_clock::now();
    auto info = real_->element_at_point(x, y);
    note(at_point_, t);
    return info;
  }
  std::vector<double> password() {
    std::lock_guard lock(mu_);
    return password_;
  }
  std::vector<double> at_point() {
    std::lock_guard lock(mu_);
    return at_point_;
  }

 private:
  void note(std::vector<double>& to, std::chrono::steady_clock::time_point t) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    std::lock_guard lock(mu_);
    to.push_back(ms);
  }
  std::shared_ptr<Accessibility> real_;
  std::mutex mu_;
  std::vector<double> password_, at_point_;
};

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(4, std::atoi(argv[1])) : 30;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no display: run under scripts/with-desktop\n", stderr);
    return 1;
  }
  TestHome home("velmar-bench-road");
  Standin standin;
  if (standin.url().empty()) return 1;
  auto app = start_program(standin.url());
  if (!app) return 1;
  auto timing = std::make_shared<StepTiming>();
  timing->wrap(*app);
  run_js(*app, "agent", "localStorage.setItem('consent', '1'); return true;");
  timing->instrument(*app);
  auto& platform_in_use = app->state<Platform>();
  auto timed = std::make_shared<TimedAccessibility>(platform_in_use.accessibility);
  platform_in_use.accessibility = timed;

  // A move, a click and a typed text in turn over the middle of the screen, then the end.
  std::vector<std::string> types;
  JsonIn replies = JsonIn::array();
  for (int i = 0; i < steps - 1; ++i) {
    JsonIn action;
    switch (i % 3) {
      case 0:
        action = {{"type", "move"}, {"x", 500 + (i % 2) * 200}, {"y", 360}};
        break;
      case 1:
        action = {{"type", "click"}, {"x", 640}, {"y", 400}};
        break;
      default:
        action = {{"type", "type"}, {"text", "abc"}};
    }
    types.push_back(action["type"]);
    replies.push_back({{"body", {{"status", "running"}, {"action", action}}}});
  }
  replies.push_back({{"body", {{"status", "done"}, {"summary", "done"}}}});
  standin.control("POST", "/__control/script", JsonIn{{"step", timed_replies(replies)}}.dump());
  app->emit_to("agent", "agent-start",
               Json{{"goal", "bench road step"}, {"key", "vlm_test" + std::string(40, 'b')}});
  // Nothing but the dispatcher's note is looked at while the task runs: asking the page or
  // the stand-in's log would hold the loop that the capture's window queries wait for.
  const bool ended =
      pump_until([&] { return timing->ended() == 1; }, std::chrono::seconds(60 + steps * 3));
  if (!ended) {
    std::fputs("the task did not end\n", stderr);
    return 1;
  }
  std::vector<std::string> results;
  std::vector<double> own;
  for (const auto& r : standin.requests()) {
    if (r["route"] == "step" && r["method"] == "POST") {
      results.push_back(r["body"]["result"]);
      own.push_back(r.value("own_ms", 0.0));
    }
  }
  std::vector<double> capture_starts, inspect;
  auto natives = timing->native();
  std::sort(natives.begin(), natives.end(),
            [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  for (const auto& n : natives) {
    if (n.command == "capture") capture_starts.push_back(n.start_ms);
    if (n.command == "inspect") inspect.push_back(n.ms);
  }
  const auto all = timing->steps(*app, results);

  // Capture to capture, less the prescribed pauses and the stand-in's own time.
  std::vector<double> local[4];  // all, move, click, type
  for (size_t i = 0; i + 1 < capture_starts.size() && i < types.size() && i < own.size(); ++i) {
    const double share = capture_starts[i + 1] - capture_starts[i] - kPagePauseMs -
                         action_pause_ms(types[i]) - own[i];
    local[0].push_back(share);
    local[1 + (i % 3)].push_back(share);
  }
  std::vector<double> capture, upload, service, perform;
  for (size_t i = 0; i < all.size(); ++i) {
    capture.push_back(all[i].capture);
    if (i < own.size()) {
      service.push_back(own[i]);
      upload.push_back(all[i].request - own[i]);
    }
    if (all[i].perform >= 0) perform.push_back(all[i].perform);
  }

  // The gaps between the native calls of each step, which the page and the bridge take:
  // from the capture's answer to the action's call, less the step request (timed in the
  // page); from the inspection's answer to the action's call; from the action's answer to
  // the next capture, less the page's pause.
  std::vector<double> before_action, after_inspect, after_action;
  {
    size_t step = 0;
    const StepTiming::Native* last = nullptr;
    for (const auto& n : natives) {
      if (last && n.command != "capture" && last->command == "capture" && step < all.size()) {
        before_action.push_back(n.start_ms - (last->start_ms + last->ms) - all[step].request);
      }
      if (last && n.command == "perform" && last->command == "inspect") {
        after_inspect.push_back(n.start_ms - (last->start_ms + last->ms));
      }
      if (last && n.command == "capture" && last->command == "perform") {
        after_action.push_back(n.start_ms - (last->start_ms + last->ms) - kPagePauseMs);
      }
      if (n.command == "capture" && last) ++step;
      last = &n;
    }
  }

  // The floors, from the same page. Its clock counts whole milliseconds, so each sample is
  // the mean of a batch of back-to-back calls: a twentieth of a millisecond still shows.
  constexpr int kBatch = 20;
  const JsonIn floors = run_js(*app, "agent",
                               "const BATCH = " + std::to_string(kBatch) + ";" +
                                   R"js(
    const bridge = [], fetches = [];
    for (let i = 0; i < 30; i++) {
      let t = performance.now();
      for (let j = 0; j < BATCH; j++) await window.__HOST__.core.invoke("platform_name");
      bridge.push((performance.now() - t) / BATCH);
      t = performance.now();
      for (let j = 0; j < BATCH; j++) await fetch(API + "/api/v1/desktop/version");
      fetches.push((performance.now() - t) / BATCH);
    }
    return { bridge, fetches };)js");

  // The parts of a capture outside the picture: the window list (in one trip to the loop,
  // as `capture` reads it), the foreground window and the focused element, asked from
  // another thread while the loop runs, as the blocking pool does.
  std::vector<double> front, password, rects, screen;
  {
    Platform platform = make_linux_platform();
    std::atomic<bool> done = false;
    std::thread probe([&] {
      const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
            .count();
      };
      for (int i = 0; i < 10; ++i) {
        auto t = std::chrono::steady_clock::now();
        std::vector<WindowRect> windows;
        (void)app->run_on_loop([&] { windows = visible_window_rects(*app); });
        rects.push_back(since(t));
        t = std::chrono::steady_clock::now();
        (void)capture_screen(platform, windows);
        screen.push_back(since(t));
        t = std::chrono::steady_clock::now();
        if (auto w = platform.foreground->foreground_window()) {
          (void)platform.foreground->executable_name(*w);
          (void)platform.foreground->title(*w);
        }
        front.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                .count());
        t = std::chrono::steady_clock::now();
        (void)platform.accessibility->focused_is_password();
        password.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                .count());
      }
      done = true;
    });
    pump_until([&] { return done.load(); }, std::chrono::seconds(120));
    probe.join();
  }

  std::printf(
      "local share of a step, %d steps (move, click, type in turn): capture to capture, less "
      "%.0f ms after each action, 90 ms after a pointer move, and the stand-in's own time\n",
      steps, kPagePauseMs);
  line("local share per step", local[0]);
  line("  move steps", local[1]);
  line("  click steps (with inspect)", local[2]);
  line("  type steps", local[3]);
  std::printf("where the time goes:\n");
  line("  capture (native, at the dispatcher)", capture);
  line("    of it: the window list (alone)", rects);
  line("    of it: capture_screen (alone)", screen);
  line("    of it: foreground window (alone)", front);
  line("    of it: focused element, AT-SPI (alone)", password);
  line("    of it: focused element, AT-SPI (in the step)", timed->password());
  line("  step request less the stand-in's time", upload);
  line("  inspect (native)", inspect);
  line("    of it: element at point, AT-SPI (in the step)", timed->at_point());
  line("  perform (native, its pauses included)", perform);
  line("  the page and bridge: capture to action", before_action);
  line("  the page and bridge: inspect to action", after_inspect);
  line("  the page and bridge: action to capture", after_action);
  line("taken out: the stand-in's own time", service);
  std::printf("anchors, per call, each sample the mean of %d back-to-back:\n", kBatch);
  line("anchor: bridge call platform_name", floors["bridge"].get<std::vector<double>>());
  line("anchor: GET /api/v1/desktop/version", floors["fetches"].get<std::vector<double>>());
  stop_program(app);
  return 0;
}
