// A page's save_download of a 1, 10 and 50 MiB Base64 text through the host bridge into a
// temporary Downloads folder, run by run beside its anchor: the same bridge script in the
// same page sending the same parts to a bare script-message handler that only takes each
// message's string and answers. Per run: the whole call's time, measured in the page, for
// the save, for the bridge alone (the same arguments to a command that ignores them) and
// for the anchor; the longest time the event loop went without running a 2 ms tick while
// the program's call was under way; the program's peak memory above what it held before
// the save. Then a
// plain call (agent_stop) made 50 ms into a 50 MiB save, beside the same call alone. The
// page prepares its Base64 text before each measured call, so only the call is measured.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Runs an async function body in the page and waits for its end, the loop running; its
// value, or a discarded one when it failed.
JsonIn run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    JsonIn value = JsonIn::value_t::discarded;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, &error);
        if (v) {
          char* json = jsc_value_to_json(v, 0);
          if (json) o->value = JsonIn::parse(json, nullptr, false);
          g_free(json);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return JsonIn::value_t::discarded;
  return out.value;
}

// The anchor's peer: a handler that takes each message's string and answers at once.
void add_bare_handler(WebKitWebView* view) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "__bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::__bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer) {
                     g_free(jsc_value_to_string(message));
                     JSCValue* answer =
                         jsc_value_new_string(jsc_value_get_context(message), R"({"ok":null})");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
}

// The bridge script as the page got it, speaking to the bare handler as window.__BARE__.
std::string bare_bridge(std::string script) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{".__host", ".__bare"},
                          {"\"__HOST__\"", "\"__BARE__\""}}) {
    for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at)) {
      script.replace(at, from.size(), to);
    }
  }
  return script;
}

bool evaluate(WebKitWebView* view, const std::string& script) {
  bool done = false;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &done);
  return pump_until([&] { return done; });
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
  double call_ms = 0;
  double peak_mb = 0;
  double stall_ms = 0;
};

// The page's Base64 text of `size` characters, made before the call.
bool prepare(WebKitWebView* view, size_t size) {
  const std::string body = "const n = " + std::to_string(size / 4 * 3) + R"(;
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    const pieces = [];
    for (let i = 0; i < n; i += 0x8000) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    window.__data = btoa(pieces.join(""));
    return true;)";
  if (run_js(view, body) != true) return false;
  // Settle, then measure from what the program holds now.
  pump_until([start = Clock::now()] { return Clock::now() - start > std::chrono::seconds(1); });
  return true;
}

// The three calls of a run: the save; the same arguments to app_version, whose body
// ignores them (the bridge alone); the save's parts to the bare handler (the anchor).
struct Way {
  const char* bridge;
  const char* command;
};
constexpr Way kSave{"__HOST__", "save_download"}, kBridgeAlone{"__HOST__", "app_version"},
    kAnchor{"__BARE__", "save_download"};

// One call with the prepared text.
bool measure(WebKitWebView* view, const Way& way, Figures& out) {
  reset_peak();
  const long before = status_kb("VmRSS:");
  StallMeter stalls;
  stalls.start();
  const JsonIn ms = run_js(view, std::string("const host = window.") + way.bridge +
                                     ", command = \"" + way.command + R"(";
    const t0 = performance.now();
    await host.core.invoke(command, {name: "bench.bin", data: window.__data});
    return performance.now() - t0;)");
  out.stall_ms = stalls.stop_ms();
  out.peak_mb = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
  if (!ms.is_number()) return false;
  out.call_ms = ms.get<double>();
  return true;
}

// agent_stop's answer in ms, made 50 ms into a save of the prepared text, or alone.
std::optional<double> stop_ms(WebKitWebView* view, bool during_save) {
  const JsonIn ms =
      run_js(view, std::string("const during = ") + (during_save ? "true" : "false") + R"(;
    const invoke = window.__HOST__.core.invoke;
    const save = during ? invoke("save_download", {name: "bench.bin", data: window.__data})
                        : Promise.resolve();
    await new Promise((ok) => setTimeout(ok, 50));
    const t0 = performance.now();
    await invoke("agent_stop");
    const took = performance.now() - t0;
    await save;
    return took;)");
  if (!ms.is_number()) return std::nullopt;
  return ms.get<double>();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double largest(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

void clear(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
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

  add_bare_handler(view);
  if (!evaluate(view, bare_bridge(app.injected_scripts().front())) ||
      run_js(view, "return typeof window.__BARE__.core.invoke;") != "function") {
    std::fputs("the anchor's bridge did not start\n", stderr);
    return 1;
  }

  std::printf("save_download of a Base64 text through the bridge, %d runs a size;\n", rounds);
  std::printf("bridge alone: the same arguments to app_version, which ignores them;\n");
  std::printf("anchor: the same parts to a bare script-message handler\n");
  std::printf("%-7s %3s %8s %9s %9s %10s %10s %9s %9s %8s\n", "size", "run", "save ms", "bridge ms",
              "anchor ms", "save/anch", "bridge/an", "stall ms", "anch stl", "peak MiB");
  const size_t mib = size_t{1} << 20;
  for (const size_t size : {mib, 10 * mib, 50 * mib}) {
    if (!prepare(view, size)) return 1;
    std::vector<double> save_ratios, bridge_ratios, stalls;
    for (int r = 0; r < rounds; ++r) {
      // The order turns each run, so drift hits all alike.
      Figures f[3];
      const Way* ways[] = {&kSave, &kBridgeAlone, &kAnchor};
      for (int k = 0; k < 3; ++k) {
        const int w = (k + r) % 3;
        if (!measure(view, *ways[w], f[w])) {
          std::fprintf(stderr, "the call of %zu MiB failed\n", size / mib);
          return 1;
        }
        clear(dir);
      }
      save_ratios.push_back(f[0].call_ms / f[2].call_ms);
      bridge_ratios.push_back(f[1].call_ms / f[2].call_ms);
      stalls.push_back(std::max(f[0].stall_ms, f[1].stall_ms));
      std::printf("%3zu MiB %3d %8.1f %9.1f %9.1f %9.2fx %9.2fx %9.1f %9.1f %8.1f\n", size / mib,
                  r + 1, f[0].call_ms, f[1].call_ms, f[2].call_ms, save_ratios.back(),
                  bridge_ratios.back(), stalls.back(), f[2].stall_ms, f[0].peak_mb);
    }
    std::printf("%3zu MiB medians: save/anchor %.2fx, bridge/anchor %.2fx; longest stall %.1f ms\n",
                size / mib, median(save_ratios), median(bridge_ratios), largest(stalls));
  }

  std::printf("\nagent_stop made 50 ms into a save of 50 MiB; anchor: agent_stop alone\n");
  std::printf("%3s %16s %12s\n", "run", "during save ms", "alone ms");
  std::vector<double> during_all;
  for (int r = 0; r < rounds; ++r) {
    const auto during = stop_ms(view, true);
    clear(dir);
    const auto alone = stop_ms(view, false);
    if (!during || !alone) {
      std::fputs("agent_stop failed\n", stderr);
      return 1;
    }
    during_all.push_back(*during);
    std::printf("%3d %16.1f %12.1f\n", r + 1, *during, *alone);
  }
  std::printf("during save: median %.1f ms, max %.1f ms\n", median(during_all),
              largest(during_all));
  std::printf(
      "targets: program within 1.2x of the anchor; no loop stall over 100 ms; agent_stop "
      "answered within 100 ms during a save\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
