// A page's save_download of 1, 10 and 50 MB through the host bridge into a temporary
// Downloads folder: the program's peak memory above what it held before the call, and the
// longest time its event loop went without running a 2 ms tick while the call was under
// way. Anchor: a save of 1 byte in the same run. The page prepares its Base64 text before
// each measured call, so only the call is measured.
//   bench_page_call [rounds]

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/config/context.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/state.hpp"
#include "platform/credential_store.hpp"
#include "platform/platform.hpp"
#include "platform/system_opener.hpp"
#include "platform/user_folders.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/task_pool.hpp"

namespace {

using namespace velmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempDownloads : public UserFolders {
 public:
  explicit TempDownloads(fs::path dir) : dir_(std::move(dir)) {}
  std::expected<fs::path, std::string> downloads_folder() override { return dir_; }

 private:
  fs::path dir_;
};

// The main page asks for the stored key at its start: nothing is stored.
class NoCredentials : public CredentialStore {
 public:
  std::expected<CredentialEntry, std::string> open_entry(std::string_view service,
                                                         std::string_view user) override {
    return credential_entry(service, user);
  }
  std::expected<std::string, CredentialError> read(const CredentialEntry&) override {
    return std::unexpected(CredentialError{CredentialError::Kind::no_entry, "none"});
  }
  std::expected<void, std::string> write(const CredentialEntry&, std::string_view) override {
    return {};
  }
  std::expected<void, CredentialError> remove(const CredentialEntry&) override { return {}; }
};

class NoOpener : public SystemOpener {
 public:
  std::expected<void, std::string> open_with_system(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal_in_file_manager(const fs::path&) override { return {}; }
};

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

bool loaded(WebKitWebView* v) {
  return !webkit_web_view_is_loading(v) && webkit_web_view_get_estimated_load_progress(v) >= 1.0;
}

// Runs an async function body in the page and waits for its end, the loop running.
bool run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    bool ok = false;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, &error);
        if (v) {
          o->ok = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  return pump_until([&] { return out.done; }) && out.ok;
}

// kB of a line of /proc/self/status.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// The peak resident size starts again from the current one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The longest gap between two runs of a 2 ms tick on the loop.
struct StallMeter {
  Clock::time_point last = Clock::now();
  Clock::duration longest{0};
  guint source = 0;
  void start() {
    last = Clock::now();
    longest = {};
    source = g_timeout_add(
        2,
        [](gpointer self) -> gboolean {
          auto* m = static_cast<StallMeter*>(self);
          const auto now = Clock::now();
          m->longest = std::max(m->longest, now - m->last);
          m->last = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  double stop_ms() {
    g_source_remove(source);
    longest = std::max(longest, Clock::now() - last);
    return std::chrono::duration<double, std::milli>(longest).count();
  }
};

struct Figures {
  double peak_mb = 0;
  double stall_ms = 0;
};

bool measure(WebKitWebView* view, size_t size, Figures& out) {
  const std::string prepare = "const n = " + std::to_string(size) + R"(;
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    const pieces = [];
    for (let i = 0; i < n; i += 0x8000) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    window.__data = btoa(pieces.join(""));
    return true;)";
  if (!run_js(view, prepare)) return false;
  // Settle, then measure from what the program holds now.
  pump_until([start = Clock::now()] { return Clock::now() - start > std::chrono::seconds(1); });
  reset_peak();
  const long before = status_kb("VmRSS:");
  StallMeter stalls;
  stalls.start();
  const bool ok = run_js(view, R"(
    const path = await window.__HOST__.core.invoke("save_download",
                                                   {name: "bench.bin", data: window.__data});
    return typeof path === "string";)");
  out.stall_ms = stalls.stop_ms();
  out.peak_mb = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
  run_js(view, "window.__data = null; return true;");
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("velmar-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  AppContext ctx = app_context(embedded_assets(), std::string(default_service_origin()));
  ctx.config.windows.resize(1);  // "main" only: the page that saves
  shell::gtk::GtkApp app(start_record(std::move(ctx)), {});
  app.manage(std::make_shared<AppState>());
  auto platform = std::make_shared<Platform>();
  platform->folders = std::make_shared<TempDownloads>(dir);
  platform->opener = std::make_shared<NoOpener>();
  platform->credentials = std::make_shared<NoCredentials>();
  app.manage(platform);
  app.manage(std::make_shared<shell::TaskPools>());
  app.set_dispatcher(dispatch_command);
  if (!app.create_configured_windows()) return 1;
  auto* view = static_cast<shell::gtk::GtkShellWindow&>(*app.find_window("main")).web_view();
  if (!pump_until([&] { return loaded(view); })) return 1;

  std::printf("save_download through the bridge, %d rounds; anchor: a save of 1 byte\n", rounds);
  std::printf("%-8s %30s %30s\n", "size", "peak above start MiB min/med/max",
              "longest loop stall ms min/med/max");
  const size_t sizes[] = {1, 1'000'000, 10'000'000, 50'000'000};
  const char* names[] = {"1 B", "1 MB", "10 MB", "50 MB"};
  for (size_t s = 0; s < std::size(sizes); ++s) {
    std::vector<double> peaks, stalls;
    for (int r = 0; r < rounds; ++r) {
      Figures f;
      if (!measure(view, sizes[s], f)) {
        std::fprintf(stderr, "the save of %s failed\n", names[s]);
        return 1;
      }
      peaks.push_back(f.peak_mb);
      stalls.push_back(f.stall_ms);
      for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    }
    std::printf("%-8s %9.1f %9.1f %9.1f %12.1f %8.1f %8.1f", names[s],
                *std::min_element(peaks.begin(), peaks.end()), median(peaks),
                *std::max_element(peaks.begin(), peaks.end()),
                *std::min_element(stalls.begin(), stalls.end()), median(stalls),
                *std::max_element(stalls.begin(), stalls.end()));
    if (sizes[s] > 1) {
      std::printf("   peak/size %.2fx", median(peaks) * 1048576.0 / static_cast<double>(sizes[s]));
    }
    std::printf("\n");
  }
  std::printf("targets: peak under 3x the size; no stall over 100 ms\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
