// Input figures on the real X server (run it inside scripts/with-desktop):
//  - the native cost of `perform` for a click and others, without the pauses;
//  - a long text's pieces: the time of each (a stop is looked at between two), and how
//    soon a stop in the middle of a long text ends it;
//  - the watcher thread's CPU use while on and while off, over a measuring window
//    (default 20 s);
//  - the idle CPU of the shipped executable (build/velmar, main window only) against the
//    minimal one-window WebKitGTK program of bench_shell_start, run by run in pairs, each
//    counted once its tree is quiet, from the scheduler's nanosecond account of every
//    thread, so 0.05 % shows over the window.
//   bench_input [seconds]

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/see_act/input_actions.hpp"
#include "app/see_act/watcher.hpp"
#include "base/utf8.hpp"
#include "fakes/bare_app.hpp"
#include "fakes/text_tap.hpp"
#include "platform/clock.hpp"
#include "platform/input.hpp"
#include "platform/input_state.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/platform.hpp"
#include "process_tree.hpp"
#include "shell/shell.hpp"

namespace velmar {
namespace {

// The real clocks; pauses cost nothing, so only the native work is timed.
class NoPauseClock final : public Clock {
 public:
  int64_t unix_ms() override { return real_->unix_ms(); }
  int64_t monotonic_ns() override { return real_->monotonic_ns(); }
  void sleep_ms(int64_t) override {}

 private:
  std::shared_ptr<Clock> real_ = make_system_clock();
};

// Just enough application for the watcher thread: emits are counted.
class CountingApp final : public fake::BareApp {
 public:
  std::atomic<int> emitted{0};
  shell::Result<void> emit(std::string_view, const Json&) override {
    ++emitted;
    return {};
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
  std::printf("%-44s median %7.3f ms   p90 %7.3f ms   p99 %7.3f ms   (n=%zu)\n", what, at(0.5),
              at(0.9), at(0.99), v.size());
}

template <class F>
std::vector<double> repeat(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f(i);
    out.push_back(ms_since(t0));
  }
  return out;
}

double thread_cpu_ms(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

using bench::tree_cpu_ns;

extern "C" char** environ;

// Starts a program and answers its tree's CPU share (percent of one core) over `seconds`,
// counted from when the tree has gone quiet (its first paint, caches and helpers done);
// -1 when it never did.
double idle_cpu_percent(std::vector<std::string> args, double seconds) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;
  double share = -1;
  // Quiet for three seconds: the program's page finishes its deferred work seconds after a
  // first lull, which a short look takes for idle.
  if (bench::settle(pid, std::chrono::seconds(3), 0.005, std::chrono::seconds(90)) >= 0) {
    const double c0 = tree_cpu_ns(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    share = 100.0 * (tree_cpu_ns(pid) - c0) / 1e6 / ms_since(t0);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return share;
}

double load_now() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  using namespace velmar;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: scripts/with-desktop build/bench_input\n");
    return 1;
  }

  auto input = make_xtest_input();
  NoPauseClock clock;
  const CaptureGeometry g{1280, 720, 0, 0, 1920, 1080};
  const auto run = [&](const Action& a) {
    auto r = perform_action(*input, clock, g, a);
    if (!r) {
      std::fprintf(stderr, "perform failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  };

  std::printf("perform, native work only (pauses skipped), real XTest:\n");
  report("floor: open + close an input connection", repeat(200, [&](int) {
           auto c = input->open();
           if (!c) std::exit(1);
         }));
  report("click", repeat(200, [&](int i) { run(Click{100 + i % 50, 100}); }));
  report("move", repeat(200, [&](int i) { run(Move{100 + i % 50, 120}); }));
  report("key ctrl+shift+t", repeat(100, [&](int) { run(Key{"ctrl+shift+t"}); }));
  report("type \"Hello world\" (on the layout)",
         repeat(50, [&](int) { run(Type{"Hello world"}); }));
  report("type \"سلام دنیا\" (spare keycodes)", repeat(20, [&](int) { run(Type{"سلام دنیا"}); }));

  // A text goes in pieces with the stop looked at between two: the longest piece is how
  // late a stop can end the typing (the goal: within 100 ms).
  std::printf("\ntype in pieces, real XTest, time of one piece:\n");
  std::string cjk;  // 600 ideographs, each new: every one binds a spare keycode
  for (char32_t c = 0x4E00; c < 0x4E00 + 600; ++c) {
    cjk += static_cast<char>(0xE0 | (c >> 12));
    cjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (c & 0x3F));
  }
  const auto repeated = [](std::string_view unit, size_t characters) {
    std::string out;
    while (count_scalar_values(out) < characters) out += unit;
    return out;
  };
  const std::pair<const char*, std::string> samples[] = {
      {"2,000 characters on the layout", repeated("Hello, world! ", 2000)},
      {"2,000 Persian (spare keycodes)", repeated("نمی\u200Cخواهم امروز بروم. ", 2000)},
      {"600 ideographs, each new", cjk},
      {"400 emoji sequences",
       repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EE\U0001F1F7 ", 400)},
  };
  for (const auto& [what, text] : samples) {
    fake::TextTap timed(input);
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = perform_action(timed, clock, g, Type{text}); !r) {
      std::fprintf(stderr, "perform failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    const double total = ms_since(t0);
    std::vector<double> each;
    for (const auto& p : timed.pieces()) each.push_back(p.ms);
    std::printf("  %-34s %5zu pieces, %8.1f ms in all, longest piece %6.2f ms\n", what, each.size(),
                total, *std::max_element(each.begin(), each.end()));
    report("    each piece", each);
  }

  // A stop 300 ms into a long text, as the bar's stop turns the watcher off.
  {
    fake::TextTap timed(input);
    std::atomic<bool> after_stop{false};
    size_t characters_after = 0;
    timed.before_piece = [&](std::string_view piece) {
      if (after_stop) characters_after += count_scalar_values(piece);
    };
    const std::string text = repeated("نمی\u200Cخواهم Hello ", 60'000);
    WATCHING = true;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopped_at = std::chrono::steady_clock::now();
      after_stop = true;
      WATCHING = false;
    });
    auto r = perform_action(timed, clock, g, Type{text}, true);
    const auto answered = std::chrono::steady_clock::now();
    stopper.join();
    std::printf(
        "  a stop 300 ms into 60,000 characters: answered %.2f ms after it (%s), %zu pieces "
        "typed, %zu characters given after the stop\n",
        std::chrono::duration<double, std::milli>(answered - stopped_at).count(),
        r ? "not stopped!" : r.error().c_str(), timed.pieces().size(), characters_after);
  }

  // The watcher thread as the program runs it, switched on, nobody touching anything.
  CountingApp app;
  auto platform = std::make_shared<Platform>();
  platform->clock = make_system_clock();
  platform->input_state = make_x11_input_state();
  app.manage(platform);
  if (auto p = platform->input_state->pointer()) {
    LAST_CURSOR_X = p->x;
    LAST_CURSOR_Y = p->y;
  }
  IGNORE_UNTIL_MS = 0;
  WATCHING = true;
  std::thread watcher([&app] { watch_input_loop(app); });
  const pthread_t handle = watcher.native_handle();
  watcher.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // first connection opened
  const double cpu0 = thread_cpu_ms(handle);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = thread_cpu_ms(handle) - cpu0;
  const double wall = ms_since(t0);
  std::printf(
      "\nwatcher thread, on, %.1f s: %.1f ms CPU = %.3f%% of one core (target <= 0.5%%), "
      "%d events\n",
      wall / 1000, cpu, 100.0 * cpu / wall, app.emitted.load());

  // The floor: a thread that only sleeps one period at a time.
  std::thread sleeper([] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(WATCH_PERIOD_MS));
  });
  const pthread_t sleeper_handle = sleeper.native_handle();
  sleeper.detach();
  const double s0 = thread_cpu_ms(sleeper_handle);
  const auto t2 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 3.0)));
  std::printf("floor: a thread sleeping 40 ms at a time: %.3f%% of one core\n",
              100.0 * (thread_cpu_ms(sleeper_handle) - s0) / ms_since(t2));

  WATCHING = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * WATCH_PERIOD_MS));  // seen off
  const double off0 = thread_cpu_ms(handle);
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double off_cpu = thread_cpu_ms(handle) - off0;
  std::printf("watcher thread, off, %.1f s: %.3f ms CPU = %.4f%% of one core\n",
              ms_since(t1) / 1000, off_cpu, 100.0 * off_cpu / ms_since(t1));
  std::fflush(stdout);

  // The whole program idle, against the minimal one (both from this folder).
  namespace fs = std::filesystem;
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path home =
      fs::temp_directory_path() / ("velmar-bench-idle-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  if (fs::exists(dir / "velmar") && fs::exists(dir / "bench_shell_start")) {
    // Pairs run one after the other at the same load, the order alternating so that neither
    // always starts on a machine the other has just left.
    constexpr int kPairs = 5;
    std::printf(
        "idle CPU, process tree, %d pairs of %.1f s each, counted once the tree is quiet "
        "(each process's CPU clock in ns, its ended threads and reaped helpers included):\n",
        kPairs, seconds);
    const std::vector<std::string> program_args{(dir / "velmar").string()};
    const std::vector<std::string> anchor_args{(dir / "bench_shell_start").string(), "--minimal",
                                               "0"};
    std::vector<double> ratios;
    for (int i = 0; i < kPairs; ++i) {
      const double load = load_now();
      double program = 0, anchor = 0;
      if (i % 2 == 0) {
        program = idle_cpu_percent(program_args, seconds);
        anchor = idle_cpu_percent(anchor_args, seconds);
      } else {
        anchor = idle_cpu_percent(anchor_args, seconds);
        program = idle_cpu_percent(program_args, seconds);
      }
      if (program < 0 || anchor <= 0) {
        std::printf("  pair %d (load %.1f): a tree never went quiet\n", i + 1, load);
        continue;
      }
      ratios.push_back(program / anchor);
      std::printf(
          "  pair %d (load %.1f): program %.3f%%, anchor (minimal WebKitGTK) %.3f%% of one core: "
          "%.2fx\n",
          i + 1, load, program, anchor, ratios.back());
    }
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      std::printf("  program against anchor: min %.2fx  median %.2fx  max %.2fx (target <= 1.1x)\n",
                  ratios.front(), ratios[ratios.size() / 2], ratios.back());
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the watcher thread never ends
}
