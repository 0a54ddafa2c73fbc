#pragma once
// Helpers for desktop tests that run the GTK/WebKit framework in-process with the real
// pages: loop pumping, scripts in a window's page, invoke() from a page, and X checks on
// GDK's own display. Everything here runs on the loop thread (the test's thread).

#include <gtest/gtest.h>
// X11's macros after GoogleTest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config/assets.hpp"
#include "app/config/context.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/state.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/json.hpp"
#include "shell/task_pool.hpp"

namespace velmar::engine {

using shell::gtk::GErrorPtr;
using shell::gtk::GObjectPtr;
using shell::gtk::GtkApp;
using shell::gtk::GtkShellWindow;

// A count that grows while a piece of work gets on; none when the work is one step.
using Progress = std::function<size_t()>;

// Runs the loop until `done` holds; false once `progress` has stood still for `limit`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                       const Progress& progress = {}) {
  size_t seen = progress ? progress() : 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (const size_t now = progress ? progress() : 0; now != seen) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The messages a view's page posts to the host bridge, counted as they arrive, before the
// backend takes them; the parts of long calls among them.
class PageTraffic {
 public:
  explicit PageTraffic(WebKitWebView* view)
      : manager_(webkit_web_view_get_user_content_manager(view)),
        signal_(g_signal_lookup("script-message-with-reply-received",
                                WEBKIT_TYPE_USER_CONTENT_MANAGER)),
        hook_(g_signal_add_emission_hook(signal_, 0, &PageTraffic::arrived, this, nullptr)) {}
  ~PageTraffic() { g_signal_remove_emission_hook(signal_, hook_); }
  PageTraffic(const PageTraffic&) = delete;
  PageTraffic& operator=(const PageTraffic&) = delete;

  size_t messages() const { return messages_; }
  size_t parts() const { return parts_; }
  Progress progress() const {
    return [this] { return messages_; };
  }

 private:
  static gboolean arrived(GSignalInvocationHint*, guint count, const GValue* values,
                          gpointer self) {
    auto& traffic = *static_cast<PageTraffic*>(self);
    if (count < 2 || g_value_get_object(&values[0]) != traffic.manager_) return TRUE;
    ++traffic.messages_;
    auto* message = JSC_VALUE(g_value_get_object(&values[1]));
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      const std::string_view t(text ? text : "");
      // A part is its header on one line, then its slice.
      if (t.starts_with("{\"call\":") && t.find('\n') != std::string_view::npos) ++traffic.parts_;
      g_free(text);
    }
    return TRUE;
  }

  WebKitUserContentManager* manager_;
  guint signal_;
  gulong hook_;
  size_t messages_ = 0;
  size_t parts_ = 0;
};

inline GtkShellWindow& window(GtkApp& app, const std::string& label) {
  auto w = app.find_window(label);
  EXPECT_TRUE(w) << label;
  return static_cast<GtkShellWindow&>(*w);
}

inline bool page_ready(GtkApp& app, const std::string& label) {
  auto w = app.find_window(label);
  if (!w) return false;
  auto* view = static_cast<GtkShellWindow&>(*w).web_view();
  return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) &&
         webkit_web_view_get_estimated_load_progress(view) >= 1.0;
}

// Runs an async function body in a view's page; answers its JSON result. The outcome is
// shared with the callback, which may come after the wait has given up.
inline JsonIn run_js_in(WebKitWebView* view, const std::string& body,
                        const Progress& progress = {}) {
  struct Outcome {
    bool done = false;
    std::string json, error;
  };
  auto out = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& o = **held;
        GError* e = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          o.json = j ? j : "null";
          g_free(j);
          g_object_unref(v);
        } else {
          o.error = e ? e->message : "failed";
          if (e) g_error_free(e);
        }
        o.done = true;
      },
      new std::shared_ptr<Outcome>(out));
  EXPECT_TRUE(pump_until([&] { return out->done; }, std::chrono::seconds(15), progress))
      << "script did not finish: " << body;
  EXPECT_EQ(out->error, "") << body;
  return out->json.empty() ? JsonIn() : JsonIn::parse(out->json);
}

// Runs an async function body in a window's page; answers its JSON result.
inline JsonIn run_js(GtkApp& app, const std::string& label, const std::string& body,
                     const Progress& progress = {}) {
  return run_js_in(window(app, label).web_view(), body, progress);
}

// invoke() from a page: {"ok": value} or {"err": text}.
inline JsonIn invoke(GtkApp& app, const std::string& label, const std::string& cmd,
                     const std::string& args_js = "{}", const Progress& progress = {}) {
  return run_js(app, label,
                "try { return {ok: await window.__HOST__.core.invoke(" + JsonIn(cmd).dump() + ", " +
                    args_js + ")}; } catch (e) { return {err: e}; }",
                progress);
}

// A private data and cache folder for the web views of one suite, removed at the end.
class TestHome {
 public:
  explicit TestHome(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

 private:
  std::filesystem::path dir_;
};

// The program as it starts: its configured windows with the real pages, the dispatcher,
// the Linux facilities and the given service origin. Answers once "main" and "agent"
// have loaded, or null. A test that is not about the key may give a credential store of
// its own, so the session's Secret Service is left alone.
inline std::unique_ptr<GtkApp> start_program(const std::string& origin,
                                             std::shared_ptr<CredentialStore> credentials = {}) {
  auto app = std::make_unique<GtkApp>(start_record(app_context(embedded_assets(), origin)),
                                      shell::gtk::GtkAppOptions{});
  app->manage(std::make_shared<AppState>());
  auto platform = std::make_shared<Platform>(make_linux_platform());
  if (credentials) platform->credentials = std::move(credentials);
  app->manage(platform);
  app->manage(std::make_shared<shell::TaskPools>());
  app->manage(std::make_shared<ServiceOrigin>(ServiceOrigin{origin}));
  app->set_dispatcher(dispatch_command);
  if (!app->create_configured_windows()) return nullptr;
  for (const char* label : {"main", "agent"}) {
    if (!pump_until([&] { return page_ready(*app, label); })) return nullptr;
  }
  return app;
}

// Lets the views of a closed program go before the next one starts.
inline void stop_program(std::unique_ptr<GtkApp>& app) {
  app.reset();
  pump_until([] { return false; }, std::chrono::milliseconds(50));
}

inline Display* xdisplay() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}
inline ::Window xid(GtkShellWindow& w) {
  return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())));
}

inline std::vector<Atom> atoms_of(::Window win, const char* property) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(xdisplay(), win, XInternAtom(xdisplay(), property, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + n);
    }
    XFree(data);
  }
  return out;
}

inline bool has_atom(::Window win, const char* property, const char* atom) {
  const Atom a = XInternAtom(xdisplay(), atom, False);
  auto v = atoms_of(win, property);
  return std::find(v.begin(), v.end(), a) != v.end();
}

inline ::Window active_window() {
  auto v = atoms_of(DefaultRootWindow(xdisplay()), "_NET_ACTIVE_WINDOW");
  return v.empty() ? 0 : v[0];
}

// The window manager's frame around `w` (its ancestor just below the root), or 0.
inline ::Window frame_of(::Window w) {
  ::Window current = w;
  for (;;) {
    ::Window root, parent;
    ::Window* children = nullptr;
    unsigned n;
    if (!XQueryTree(xdisplay(), current, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return current == w ? 0 : current;
    current = parent;
  }
}

// Where a window really is on the screen, as xwininfo tells it: the client area's
// absolute position and size, whatever frame the window manager put around it.
struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const XRect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

inline XRect absolute_geometry(::Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(xdisplay(), w, &a)) return {};
  int x = 0, y = 0;
  ::Window child;
  XTranslateCoordinates(xdisplay(), w, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// A plain undecorated window at a desktop rectangle that counts the presses it gets.
class PressCounter {
 public:
  PressCounter(int x, int y, int width, int height) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                       ++*static_cast<int*>(n);
                       return FALSE;
                     }),
                     &presses_);
    gtk_widget_show_all(window_);
  }
  ~PressCounter() { gtk_widget_destroy(window_); }
  PressCounter(const PressCounter&) = delete;
  PressCounter& operator=(const PressCounter&) = delete;

  int presses() const { return presses_; }
  ::Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(window_)); }

 private:
  GtkWidget* window_;
  int presses_ = 0;
};

inline bool viewable(::Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(xdisplay(), w, &a) && a.map_state == IsViewable;
}

// The stand-in service in its own Node process, on a port the system picked.
class Standin {
 public:
  Standin() {
    GError* e = nullptr;
    const std::string server = std::string(VELMAR_SOURCE_DIR) + "/webtest/standin/server.mjs";
    process_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &e, "node", server.c_str(),
                                    "--port", "0", nullptr));
    GErrorPtr error(e);
    if (!process_) {
      ADD_FAILURE() << "node: " << (error ? error->message : "?");
      return;
    }
    GObjectPtr<GDataInputStream> out(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    // "stand-in service on http://127.0.0.1:PORT"
    char* line = g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, nullptr);
    const std::string said = line ? line : "";
    g_free(line);
    const auto at = said.find("http://");
    if (at == std::string::npos) {
      ADD_FAILURE() << "the stand-in said: " << said;
      return;
    }
    url_ = said.substr(at);
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }
  ~Standin() {
    if (process_) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& url() const { return url_; }

  struct Response {
    int status = 0;  // 0: no answer
    std::string body;
  };

  // One HTTP request, as a client of the service would send it.
  Response request(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& headers = "") const {
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    GError* e = nullptr;
    GObjectPtr<GSocketConnection> conn(
        g_socket_client_connect_to_host(client.get(), "127.0.0.1", port_, nullptr, &e));
    GErrorPtr error(e);
    if (!conn) {
      ADD_FAILURE() << path << ": " << (error ? error->message : "?");
      return {};
    }
    const std::string request =
        method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        headers + "Content-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    GOutputStream* o = g_io_stream_get_output_stream(G_IO_STREAM(conn.get()));
    g_output_stream_write_all(o, request.data(), request.size(), nullptr, nullptr, nullptr);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
    std::string response;
    char buf[65536];
    for (;;) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      response.append(buf, static_cast<size_t>(n));
    }
    const auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos || response.size() < 12) return {};
    return {std::atoi(response.substr(9, 3).c_str()), response.substr(head_end + 4)};
  }

  // One request to the control API; answers the response body ("" on failure).
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    const Response r = request(method, path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 200);
    return r.status == 200 ? r.body : "";
  }

  // Every request the stand-in received so far.
  JsonIn requests() const { return JsonIn::parse(control("GET", "/__control/requests")); }

  // The bodies of a computer task's step requests, in order.
  std::vector<JsonIn> steps_of(const std::string& task) const {
    std::vector<JsonIn> out;
    for (const auto& r : requests()) {
      if (r["route"] == "step" && r["method"] == "POST" &&
          r["path"] == "/api/v1/agent/tasks/" + task + "/step") {
        out.push_back(r["body"]);
      }
    }
    return out;
  }
  // The reason the task's stop request gave; "" before it came.
  std::string stop_reason(const std::string& task) const {
    for (const auto& r : requests()) {
      if (r["route"] == "stop" && r["method"] == "POST" &&
          r["path"] == "/api/v1/agent/tasks/" + task + "/stop" && r["body"].is_object()) {
        return r["body"].value("reason", "");
      }
    }
    return "";
  }

 private:
  GObjectPtr<GSubprocess> process_;
  std::string url_;
  uint16_t port_ = 0;
};

// Records what the page would otherwise only say in its console: refusals by the policy,
// resources that failed, console errors. Runs before the page's own scripts.
inline constexpr const char* kWitness = R"(
  window.__seen = { violations: [], failed: [], errors: [] };
  document.addEventListener("securitypolicyviolation",
      (e) => __seen.violations.push(e.violatedDirective + " " + e.blockedURI));
  window.addEventListener("error", (e) => __seen.failed.push(
      e.target && e.target !== window ? String(e.target.src || e.target.href) : String(e.message)),
      true);
  const consoleError = console.error;
  console.error = (...args) => {
    __seen.errors.push(args.map(String).join(" "));
    consoleError.apply(console, args);
  };)";

// What the witness holds when the page met no trouble.
inline JsonIn nothing_seen() {
  return JsonIn::parse(R"({"violations": [], "failed": [], "errors": []})");
}

// Puts the witness into a window's page from its very start: the page loads again with it.
inline bool add_witness(GtkApp& app, const std::string& label) {
  WebKitWebView* view = window(app, label).web_view();
  WebKitUserScript* script =
      webkit_user_script_new(kWitness, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  webkit_web_view_reload(view);
  return pump_until([&] {
    return page_ready(app, label) && run_js(app, label, "return typeof window.__seen;") == "object";
  });
}

inline void set_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The agent view as it is on screen, into out/screens/NAME.png.
inline void snapshot(WebKitWebView* view, const std::string& name) {
  // Shared with the callback, which may come after the wait has given up.
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
    ~Outcome() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  auto out = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& o = **held;
        GError* e = nullptr;
        o.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &e);
        GErrorPtr error(e);
        if (error) o.error = error->message;
        o.done = true;
      },
      new std::shared_ptr<Outcome>(out));
  ASSERT_TRUE(pump_until([&] { return out->done; }));
  ASSERT_TRUE(out->surface) << out->error;
  const std::filesystem::path dir = std::filesystem::path(VELMAR_SOURCE_DIR) / "out" / "screens";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(out->surface, (dir / (name + ".png")).c_str()),
            CAIRO_STATUS_SUCCESS);
}

// Waits until a script's value in a window's page is `want`; fails loudly with the last
// value and with what `also` (a script) tells about the page then.
inline void wait_js(GtkApp& app, const std::string& label, const std::string& body,
                    const JsonIn& want, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    const std::string& also = "return window.__seen;") {
  JsonIn last;
  EXPECT_TRUE(pump_until([&] { return (last = run_js(app, label, body)) == want; }, limit))
      << body << "\n  is " << last.dump() << ", not " << want.dump()
      << "\n  the page: " << run_js(app, label, also).dump();
}

// A person's click on the first element that matches the selector in a window's page.
inline void click_in(GtkApp& app, const std::string& label, const std::string& selector) {
  EXPECT_EQ(run_js(app, label,
                   "const e = document.querySelector(" + JsonIn(selector).dump() +
                       "); if (!e) return false; e.click(); return true;"),
            true)
      << selector;
}

// Pictures of a window's page as it is on screen now, light and dark, into
// out/screens/NAME-light.png and NAME-dark.png; the page has settled first.
inline void pictures(GtkApp& app, const std::string& label, const std::string& name) {
  WebKitWebView* view = window(app, label).web_view();
  const char* settle = R"js(
    await document.fonts.ready;
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return matchMedia("(prefers-color-scheme: dark)").matches;)js";
  EXPECT_EQ(run_js(app, label, settle), false);
  snapshot(view, name + "-light");
  set_dark(true);
  EXPECT_TRUE(pump_until([&] { return run_js(app, label, settle) == true; }))
      << "the page did not follow the dark theme";
  snapshot(view, name + "-dark");
  set_dark(false);
  EXPECT_TRUE(pump_until([&] { return run_js(app, label, settle) == false; }));
}

}  // namespace velmar::engine
