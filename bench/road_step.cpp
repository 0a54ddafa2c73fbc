// The local share of one step of a computer task in the real program against the stand-in
// service: `capture` and `perform` on the native side, the step request in the page apart
// from the stand-in's answer, over a task of pointer moves. Beside them, the floors: a bridge
// call that does nothing (`platform_name`) and a tiny service call from the same page.
//   scripts/with-desktop build/bench_road_step [STEPS]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/engine_support.hpp"
#include "desktop/helpers/step_timing.hpp"
#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"

namespace {

using namespace velmar;
using namespace velmar::engine;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void line(const char* what, const std::vector<double>& v) {
  std::printf("%-34s median %7.1f ms   p90 %7.1f ms   (%zu)\n", what, percentile(v, 0.5),
              percentile(v, 0.9), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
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

  // Pointer moves over the middle of the screen, then the end.
  JsonIn replies = JsonIn::array();
  for (int i = 0; i < steps - 1; ++i) {
    replies.push_back({{"body",
                        {{"status", "running"},
                         {"action", {{"type", "move"}, {"x", 500 + (i % 2) * 200}, {"y", 360}}}}}});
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
  for (const auto& r : standin.requests()) {
    if (r["route"] == "step" && r["method"] == "POST") results.push_back(r["body"]["result"]);
  }
  const auto all = timing->steps(*app, results);
  std::vector<double> capture, request, service, perform, local;
  for (const auto& s : all) {
    capture.push_back(s.capture);
    request.push_back(s.request);
    if (s.service >= 0) service.push_back(s.service);
    if (s.perform >= 0) perform.push_back(s.perform);
    local.push_back(s.local());
  }

  // The floors, from the same page.
  const JsonIn floors = run_js(*app, "agent", R"js(
    const bridge = [], fetches = [];
    for (let i = 0; i < 30; i++) {
      let t = performance.now();
      await window.__HOST__.core.invoke("platform_name");
      bridge.push(performance.now() - t);
      t = performance.now();
      await fetch(API + "/api/v1/desktop/version");
      fetches.push(performance.now() - t);
    }
    return { bridge, fetches };)js");

  // The parts of a capture outside the picture: the foreground window and the focused
  // element, asked from another thread while the loop runs, as the blocking pool does.
  std::vector<double> front, password;
  {
    Platform platform = make_linux_platform();
    std::atomic<bool> done = false;
    std::thread probe([&] {
      for (int i = 0; i < 10; ++i) {
        auto t = std::chrono::steady_clock::now();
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
      "local share of a step, %d steps of pointer moves (the step request without "
      "the stand-in's own time)\n",
      steps);
  line("capture (native)", capture);
  line("step request (page)", request);
  line("  of it: the stand-in's answer", service);
  line("perform (native)", perform);
  line("local share per step", local);
  line("  of it: foreground window", front);
  line("  of it: focused element (AT-SPI)", password);
  line("floor: bridge call platform_name", floors["bridge"].get<std::vector<double>>());
  line("floor: GET /api/v1/desktop/version", floors["fetches"].get<std::vector<double>>());
  stop_program(app);
  return 0;
}
