// Round trip of a page's invoke('platform_name') through the host bridge (grant check,
// dispatcher, answer on the loop thread) against a raw script-message-handler round trip
// in the same web process. Measured inside the pages, sequential calls.
//   bench_shell_ipc [calls per round] [rounds]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/context.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/state.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/task_pool.hpp"

namespace {

using namespace velmar;

bool pump_until(const std::function<bool()>& done) {
  // Blocking iterations, as the real loop runs; a tick keeps the deadline checked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

bool loaded(WebKitWebView* v) {
  return !webkit_web_view_is_loading(v) && webkit_web_view_get_estimated_load_progress(v) >= 1.0;
}

std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, nullptr);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          o->json = j ? j : "";
          g_free(j);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  return out.json;
}

// The mean of `calls` sequential round trips, in microseconds, as JSON.
std::string timing_loop(const std::string& call, int calls) {
  return "const n = " + std::to_string(calls) + ";" + "for (let i = 0; i < 50; i++) await " + call +
         ";" + "const all0 = performance.now();" + "for (let i = 0; i < n; i++) await " + call +
         ";" + "const total = performance.now() - all0;" + "return { mean: total * 1000 / n };";
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc >= 2 ? std::max(100, std::atoi(argv[1])) : 1000;
  const int rounds = argc >= 3 ? std::max(3, std::atoi(argv[2])) : 21;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  AppContext ctx = app_context(embedded_assets(), std::string(default_service_origin()));
  ctx.config.windows.resize(1);  // "main" only
  shell::gtk::GtkApp app(start_record(std::move(ctx)), {});
  app.manage(std::make_shared<AppState>());
  // The real facilities: the main page's start asks the credential store (key_get).
  app.manage(std::make_shared<Platform>(make_linux_platform()));
  app.manage(std::make_shared<shell::TaskPools>());
  app.set_dispatcher(dispatch_command);
  if (!app.create_configured_windows()) return 1;
  auto* main_view = static_cast<shell::gtk::GtkShellWindow&>(*app.find_window("main")).web_view();

  // The raw peer: a view of the same process whose handler answers at once.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::raw",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg,
                                  WebKitScriptMessageReply* reply, gpointer) {
                     JSCValue* v = jsc_value_new_string(jsc_value_get_context(msg), "\"windows\"");
                     webkit_script_message_reply_return_value(reply, v);
                     g_object_unref(v);
                     return TRUE;
                   }),
                   nullptr);
  auto* raw_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view,
                                                "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* raw_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(raw_window), GTK_WIDGET(raw_view));
  gtk_widget_show_all(raw_window);
  webkit_web_view_load_uri(raw_view, "app://localhost/frame.html");
  if (!pump_until([&] { return loaded(main_view) && loaded(raw_view); })) return 1;

  // Alternating rounds, each a mean (performance.now() is coarse, so only the mean over a
  // whole round is a figure); the ratio is taken per round, so drift hits both alike.
  std::vector<double> bridge_us, raw_us, ratio;
  for (int round = 0; round < rounds; ++round) {
    const std::string bridge =
        run_js(main_view, timing_loop("window.__HOST__.core.invoke('platform_name')", calls));
    const std::string raw =
        run_js(raw_view, timing_loop("window.webkit.messageHandlers.raw.postMessage('x')", calls));
    const JsonIn b = JsonIn::parse(bridge, nullptr, false), r = JsonIn::parse(raw, nullptr, false);
    if (b.is_discarded() || r.is_discarded() || !b.contains("mean") || !r.contains("mean")) {
      std::fprintf(stderr, "no figures: %s / %s\n", bridge.c_str(), raw.c_str());
      return 1;
    }
    bridge_us.push_back(b["mean"].get<double>());
    raw_us.push_back(r["mean"].get<double>());
    ratio.push_back(bridge_us.back() / raw_us.back());
  }
  std::printf("%d rounds of %d sequential round trips, min / median / max\n", rounds, calls);
  auto row = [](const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-30s %9.2f %9.2f %9.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
  };
  row("bridge invoke('platform_name')", bridge_us, "us");
  row("anchor: raw message handler", raw_us, "us");
  row("ratio per round", ratio, "x");
  std::printf("target: bridge within 1.25x of raw (median)\n");
  gtk_widget_destroy(raw_window);
  return 0;
}
