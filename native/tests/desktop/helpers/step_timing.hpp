#pragma once
// The local share of a computer task's steps in the real program: how long `capture` and
// `perform` take on the native side (timed around the dispatcher) and how long the agent
// page's step request takes apart from the service's own time (timed around the page's
// `api`, with the browser's resource timing of the request). The pauses the runner
// prescribes and the dialogs are not part of it.

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/dispatch.hpp"
#include "desktop/engine_support.hpp"

namespace velmar::engine {

// Replaces the page's `api` by one that notes each step request: its whole time and the
// part between sending the request and the first byte of the answer (the service's).
inline constexpr const char* kStepTimer = R"js(
  window.__stepTimes = [];
  const real = api;
  api = async (path, options) => {
    const t0 = performance.now();
    try {
      return await real(path, options);
    } finally {
      const ms = performance.now() - t0;
      if (/\/step$/.test(path)) {
        const e = performance.getEntriesByType("resource").filter((r) => r.name.endsWith(path)).at(-1);
        const service = e && e.responseStart > 0 && e.requestStart > 0 ? e.responseStart - e.requestStart : null;
        window.__stepTimes.push({ ms, service });
      }
    }
  };
  performance.setResourceTimingBufferSize(10000);
  return true;)js";

// Scripted step replies that let the page read the timing of their answers (the page's
// origin is another one than the service's), so the service's own time can be told apart.
inline JsonIn timed_replies(JsonIn replies) {
  for (auto& r : replies) r["headers"] = {{"Timing-Allow-Origin", "*"}};
  return replies;
}

class StepTiming : public std::enable_shared_from_this<StepTiming> {
 public:
  struct Native {
    std::string command;
    double ms;
    double start_ms;  // when the dispatcher took the call, on the steady clock
  };

  // Times `capture`, `inspect` and `perform` from the dispatcher's taking the call to its
  // answer.
  void wrap(GtkApp& app) {
    std::weak_ptr<StepTiming> self = shared_from_this();
    app.set_dispatcher([self](shell::App& a, shell::InvokeCall& call) {
      auto me = self.lock();
      if (me &&
          (call.command == "capture" || call.command == "perform" || call.command == "inspect")) {
        auto original = std::make_shared<shell::Responder>(std::move(call.responder));
        const auto t0 = std::chrono::steady_clock::now();
        call.responder =
            shell::Responder([self, original, t0, command = call.command](shell::Result<Json> r) {
              const std::chrono::duration<double, std::milli> ms =
                  std::chrono::steady_clock::now() - t0;
              if (auto me = self.lock()) me->note(command, ms.count(), t0);
              original->answer(std::move(r));
            });
      }
      if (me && call.command == "report") me->note_report(call.payload);
      return dispatch_command(a, call);
    });
  }
  // The native calls noted since the last clear or steps(), in the order they answered.
  std::vector<Native> native() {
    std::lock_guard lock(mu_);
    return native_;
  }
  // How many tasks have reported their end ("done" or "error") so far.
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool instrument(GtkApp& app) { return run_js(app, "agent", kStepTimer) == true; }

  void clear(GtkApp& app) {
    run_js(app, "agent", "window.__stepTimes = []; return true;");
    std::lock_guard lock(mu_);
    native_.clear();
  }

  struct Step {
    double capture = 0, request = 0, service = -1, perform = -1;
    double local() const {
      return capture + request - std::max(service, 0.0) + std::max(perform, 0.0);
    }
  };

  // The steps since the last clear, paired in order: each step request with the capture
  // before it, and with the `perform` after it when its action was an input action (the
  // next step's result tells).
  std::vector<Step> steps(GtkApp& app, const std::vector<std::string>& results) {
    const JsonIn page =
        run_js(app, "agent", "const t = window.__stepTimes; window.__stepTimes = []; return t;");
    std::vector<Native> native;
    {
      std::lock_guard lock(mu_);
      native.swap(native_);
    }
    std::vector<double> captures, performs;
    for (const auto& n : native) {
      if (n.command == "capture") captures.push_back(n.ms);
      if (n.command == "perform") performs.push_back(n.ms);
    }
    std::vector<Step> out;
    size_t p = 0;
    for (size_t i = 0; i < page.size(); ++i) {
      Step s;
      s.capture = i < captures.size() ? captures[i] : 0;
      s.request = page[i]["ms"];
      if (page[i]["service"].is_number()) s.service = page[i]["service"];
      const bool acted = i + 1 < results.size() && is_action_result(results[i + 1]);
      if (acted && p < performs.size()) s.perform = performs[p++];
      out.push_back(s);
    }
    return out;
  }

  // One line per step and a total, each starting "local time".
  void print(GtkApp& app, const std::string& label, const std::vector<std::string>& results) {
    double sum = 0;
    const auto all = steps(app, results);
    for (size_t i = 0; i < all.size(); ++i) {
      const Step& s = all[i];
      std::printf(
          "local time %s step %zu: capture %.1f ms, step request %.1f ms (service %s), "
          "perform %s; local share %.1f ms\n",
          label.c_str(), i + 1, s.capture, s.request,
          s.service >= 0 ? (fmt::format("{:.1f} ms", s.service)).c_str() : "not told",
          s.perform >= 0 ? fmt::format("{:.1f} ms", s.perform).c_str() : "none", s.local());
      sum += s.local();
    }
    if (!all.empty()) {
      std::printf("local time %s: %zu steps, %.1f ms per step on average\n", label.c_str(),
                  all.size(), sum / all.size());
    }
    std::fflush(stdout);
  }

  static bool is_action_result(const std::string& r) {
    for (const char* start : {"Clicked", "Double-clicked", "Right-clicked", "Moved", "Dragged",
                              "Typed", "Pressed", "Scrolled", "Waited", "The action failed"}) {
      if (r.starts_with(start)) return true;
    }
    return false;
  }

 private:
  void note(const std::string& command, double ms, std::chrono::steady_clock::time_point t0) {
    const std::chrono::duration<double, std::milli> start = t0.time_since_epoch();
    std::lock_guard lock(mu_);
    native_.push_back({command, ms, start.count()});
  }
  void note_report(const shell::Payload& payload) {
    const auto* args = std::get_if<JsonIn>(&payload);
    if (!args || !args->contains("detail") || !(*args)["detail"].is_object()) return;
    const std::string type = (*args)["detail"].value("type", "");
    if (type == "done" || type == "error") {
      std::lock_guard lock(mu_);
      ++ended_;
    }
  }
  std::mutex mu_;
  std::vector<Native> native_;
  int ended_ = 0;
};

}  // namespace velmar::engine
