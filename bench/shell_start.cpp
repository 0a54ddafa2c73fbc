// Cold start and idle memory: the program's start (single-instance claim, context thread,
// both configured windows on the window framework) against a minimal one-window
// WebKitGTK program showing the same page. Each runs as a fresh process (this binary
// re-executed in a child mode); the figure is the time from the spawn to the main
// page's load-finished, and the PSS/RSS of the process tree once both are idle. Then the
// shipped executable itself (build/velmar) from exec to its main window mapped, against
// the minimal program the same way.
//   bench_shell_start [runs]

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config/context.hpp"
#include "process_tree.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/thread.hpp"

extern char** environ;

namespace {

using namespace velmar;
namespace fs = std::filesystem;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Child: prints "loaded <ns since spawn>" once the main page finished, then "idle" when
// every page did, and waits to be measured and stopped.
void report_loaded(int64_t spawned) {
  std::printf("loaded %lld\n", static_cast<long long>(now_ns() - spawned));
  std::fflush(stdout);
}

int child_program(int64_t spawned) {
  auto claimed = shell::gtk::SingleInstance::claim("ai.velmar.bench", {{"bench"}, "/"});
  auto context = shell::run_thread_for<AppContext>("velmar-context", 8 << 20, [] {
    return build_context(embedded_assets(), std::string(default_service_origin()));
  });
  if (!claimed || !context || !*context || !gtk_init_check(nullptr, nullptr)) return 101;
  shell::gtk::GtkApp app(start_record(std::move(**context)), {});
  app.set_link_schemes({"velmar"});
  if (!app.create_configured_windows()) return 101;
  (void)app.register_url_scheme();
  int pending = 0;
  struct Ctx {
    int64_t spawned;
    int* pending;
    bool main;
  };
  for (const auto& w : app.windows()) {
    auto* view = static_cast<shell::gtk::GtkShellWindow&>(*w).web_view();
    ++pending;
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          if (e != WEBKIT_LOAD_FINISHED) return;
          if (c->main) report_loaded(c->spawned);
          if (--*c->pending == 0) {
            std::puts("idle");
            std::fflush(stdout);
          }
        }),
        new Ctx{spawned, &pending, w->label() == "main"},
        [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
  }
  gtk_main();
  return 0;
}

// The minimal peer: one window, one view, the same page from a custom scheme.
int child_minimal(int64_t spawned) {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  static const AssetTable assets = embedded_assets();
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "app",
      [](WebKitURISchemeRequest* req, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(req);
        auto body = assets.read_asset(path == "/" ? "/index.html" : path);
        if (!body) body = assets.read_asset("/index.html");
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
        const char* type = path.ends_with(".css")  ? "text/css"
                           : path.ends_with(".js") ? "text/javascript"
                                                   : "text/html";
        webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(body->size()), type);
        g_object_unref(s);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  static int64_t start = spawned;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     report_loaded(start);
                     std::puts("idle");
                     std::fflush(stdout);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

using bench::descendants;

// kB of one field of smaps_rollup, summed over the tree.
long tree_kb(int pid, const std::string& field) {
  long total = 0;
  for (int p : descendants(pid)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) total += std::stol(line.substr(field.size() + 1));
    }
  }
  return total;
}

struct Sample {
  double start_ms, settle_ms, pss_mb, rss_mb;
  double distinct_mb;  // negative where the frame numbers are withheld
  size_t processes;
};

Sample run_once(const std::string& self, const std::string& mode, const fs::path& home) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string stamp = std::to_string(now_ns());
  std::vector<std::string> args{self, mode, stamp};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("HOME", home.c_str(), 1);
  pid_t pid;
  posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  Sample s{};
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    std::string l = line;
    if (l.starts_with("loaded ")) s.start_ms = std::stod(l.substr(7)) / 1e6;
    if (l.starts_with("idle")) break;
  }
  // Measured once the tree is quiet: the web process's first paint and caches are done.
  s.settle_ms = bench::settle(pid);
  s.pss_mb = tree_kb(pid, "Pss") / 1024.0;
  s.rss_mb = tree_kb(pid, "Rss") / 1024.0;
  s.distinct_mb = bench::tree_distinct_kb(pid) / 1024.0;
  s.processes = descendants(pid).size();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(in);
  return s;
}

// The shipped executable, or the minimal program, from exec to its first window mapped
// and viewable on the X server (read from the window manager's client list).
class MapWatch {
 public:
  MapWatch() : conn_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    clients_ = atom("_NET_CLIENT_LIST");
    pid_ = atom("_NET_WM_PID");
  }
  ~MapWatch() { xcb_disconnect(conn_); }
  bool mapped(pid_t pid) {
    for (xcb_window_t w : windows(root_, clients_)) {
      const auto pids = windows(w, pid_);
      if (pids.empty() || static_cast<pid_t>(pids[0]) != pid) continue;
      auto* a =
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (viewable) return true;
    }
    return false;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  std::vector<uint32_t> windows(xcb_window_t w, xcb_atom_t property) {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, property, XCB_ATOM_ANY, 0, 4096), nullptr);
    std::vector<uint32_t> out;
    if (r && r->format == 32) {
      auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_atom_t clients_ = 0, pid_ = 0;
};

double exec_to_mapped_ms(const std::vector<std::string>& args, const fs::path& home) {
  MapWatch watch;
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  setenv("HOME", home.c_str(), 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const int64_t t0 = now_ns();
  pid_t pid;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  double ms = -1;
  while (now_ns() - t0 < 30'000'000'000) {
    if (watch.mapped(pid)) {
      ms = (now_ns() - t0) / 1e6;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--program") return child_program(std::atoll(argv[2]));
  if (argc >= 3 && std::string(argv[1]) == "--minimal") return child_minimal(std::atoll(argv[2]));
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path home = fs::temp_directory_path() / ("velmar-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::string self = fs::read_symlink("/proc/self/exe");

  std::vector<Sample> samples[2];
  const char* modes[2] = {"--program", "--minimal"};
  for (int i = 0; i < runs; ++i) {
    for (int m = 0; m < 2; ++m) {  // interleaved, so drift hits both alike
      samples[m].push_back(run_once(self, modes[m], home));
    }
  }
  // The shipped executable as a person starts it, against the minimal program.
  const std::string shipped = (fs::path(self).parent_path() / "velmar").string();
  std::vector<double> mapped[2];
  if (std::getenv("DISPLAY") && fs::exists(shipped)) {
    for (int i = 0; i < runs; ++i) {
      mapped[0].push_back(exec_to_mapped_ms({shipped}, home));
      mapped[1].push_back(exec_to_mapped_ms({self, "--minimal", std::to_string(now_ns())}, home));
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);

  // Run i of the program is paired with run i of the minimal one: the ratio is taken pair by
  // pair, so a slow moment of the machine weighs on both sides of one ratio.
  const std::string title = std::to_string(runs) + " runs, min/median/max";
  std::printf("%-30s %24s %24s %22s\n", title.c_str(), "program", "anchor: minimal",
              "ratio, pair by pair");
  auto row = [](const char* name, std::vector<double> a, std::vector<double> b, const char* unit) {
    std::vector<double> ratio;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (b[i] > 0) ratio.push_back(a[i] / b[i]);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::sort(ratio.begin(), ratio.end());
    std::printf("%-30s %6.1f/%6.1f/%6.1f %-2s %6.1f/%6.1f/%6.1f %-2s %5.2f/%5.2f/%5.2fx\n", name,
                a.front(), median(a), a.back(), unit, b.front(), median(b), b.back(), unit,
                ratio.front(), median(ratio), ratio.back());
  };
  auto both = [&](const char* name, double Sample::*field, const char* unit) {
    std::vector<double> side[2];
    for (int m = 0; m < 2; ++m) {
      for (const Sample& s : samples[m]) side[m].push_back(s.*field);
    }
    row(name, side[0], side[1], unit);
  };
  both("start to load-finished", &Sample::start_ms, "ms");
  if (!mapped[0].empty()) row("exec to main window mapped", mapped[0], mapped[1], "ms");
  both("load-finished to quiet", &Sample::settle_ms, "ms");
  both("idle PSS, process tree", &Sample::pss_mb, "MB");
  both("idle RSS, process tree", &Sample::rss_mb, "MB");
  // PSS moves with how many other web processes share the libraries; the tree's own
  // distinct resident pages do not.
  if (samples[0].front().distinct_mb >= 0 && samples[1].front().distinct_mb >= 0) {
    both("idle distinct resident pages", &Sample::distinct_mb, "MB");
  } else {
    std::printf("%-30s %24s\n", "idle distinct resident pages", "n/a (needs root)");
  }
  std::printf("%-30s %24zu %24zu\n", "processes", samples[0].back().processes,
              samples[1].back().processes);
  std::printf("targets: start <= 1.15x, memory <= 1.25x of the minimal program\n");
  return 0;
}
