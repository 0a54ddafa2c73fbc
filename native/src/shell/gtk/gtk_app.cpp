/*
 * Runs App on GTK and WebKitGTK. The constructor sets up one web context that serves the app
 * scheme through the start record's serve_page, plus shared settings and the window icon. Work
 * from other threads reaches GDK and WebKit through Loop: query waits for the answer, and post
 * queues a job on the GTK main loop. Windows live in windows_ behind windows_mu_ and are built on
 * the loop thread, each later view sharing the first one's web process. Page calls go to the
 * bridge with an answer that always travels back on the loop thread, while navigation, exit,
 * restart, link registration and automation sessions use the same context and loop.
 */
#include <gio/gdesktopappinfo.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/deep_link.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_setup.hpp"

// Passed to posix_spawn so a relaunched process inherits this process's environment.
extern char** environ;

namespace velmar::shell::gtk {

namespace {

// readlink writes no terminating NUL, so the string is built from the returned count. A count of 0
// or an error (-1) gives nothing.
std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The answer of one call travels back on the loop thread; the reply stays referenced
// until then.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void send(const std::string& text) const {
    GObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

}  // namespace

// A URI longer than the origin counts only when the next character is '/', '?' or '#'. A host
// whose name merely begins with the origin's text is therefore not taken as the app.
bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// /proc/self/cmdline ends every argument with a NUL. "a\0b\0" gives {"a", "b"} with no empty last
// element, and a file that cannot be read gives an empty list.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  // GDK geometry is in logical units, so it is multiplied by the integer scale, clamped to at
  // least 1. A 1920x1080 monitor at scale 2 is reported as 3840x2160, with its position doubled
  // too.
  const int k = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {g.x * k, g.y * k};
  m.size = {static_cast<uint32_t>(g.width * k), static_cast<uint32_t>(g.height * k)};
  m.scale_factor = k;
  return m;
}

// The job moves to the heap. The source runs it once and then removes itself, and the destroy
// notify deletes it, including when the source is dropped without running. Once closed, nothing is
// queued.
bool Loop::post(std::function<void()> job) {
  if (!open_) return false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

GtkApp::GtkApp(StartRecord start, GtkAppOptions options)
    : start_(std::move(start)), options_(std::move(options)), bridge_(*this, start_.authority) {
  injected_scripts_ = with_service_origin(start_.injected_scripts, start_.service_origin);

  web_context_.reset(webkit_web_context_new());
  // `this` is the scheme handler's data, so serve_page reaches the app. Marking the scheme secure
  // treats the app's pages as a secure context.
  webkit_web_context_register_uri_scheme(web_context_.get(), kAppScheme.data(), serve_page, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context_.get()), kAppScheme.data());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                     this);
  }
  // No GPU compositing: it costs a web process memory and start-up time, and the pages
  // need none of it.
  settings_.reset(webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      nullptr));

  // A failed write still closes the loader, as gdk-pixbuf expects a loader to be closed before it
  // is released. The pixbuf belongs to the loader, so it is referenced before the loader goes, and
  // any failure leaves icon_ empty.
  if (!start_.default_window_icon.empty()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), start_.default_window_icon.data(),
                                start_.default_window_icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
        icon_.reset(GDK_PIXBUF(g_object_ref(p)));
      }
    } else {
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }
}

GtkApp::~GtkApp() {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(windows_mu_);
    // Windows are released outside the lock, because window_destroyed takes the same non-recursive
    // mutex. Closing the loop afterwards makes later posts fail.
    windows.swap(windows_);
  }
  windows.clear();
  loop_.close();
}

std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(windows_mu_);
  return {windows_.begin(), windows_.end()};
}

WindowPtr GtkApp::find_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  // GDK is touched only on the loop thread. A process with no display gives no monitor rather than
  // an error.
  return loop_.query<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X servers often name no monitor primary: the first one stands in.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<void> GtkApp::run_on_loop(const std::function<void()>& job) {
  // The job is held by reference, which query allows because it returns only after the loop has
  // run the job, or after the posted job was dropped unrun.
  return loop_.query<void>([&job]() -> Result<void> {
    job();
    return {};
  });
}

Result<std::vector<Monitor>> GtkApp::available_monitors() {
  return loop_.query<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
    }
    return out;
  });
}

Result<WindowPtr> GtkApp::create_window(const WindowConfig& config) {
  return loop_.query<WindowPtr>([this, config] { return build_window(config); });
}

Result<WindowPtr> GtkApp::build_window(const WindowConfig& config) {
  // find_window takes windows_mu_ itself, so the check comes before the lock below. The window is
  // listed before build runs, so it can be found while it is being built.
  if (find_window(config.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  // Every later view shares the first one's web process.
  WebKitWebView* related = nullptr;
  auto window = std::make_shared<GtkShellWindow>(*this, config);
  {
    std::lock_guard lock(windows_mu_);
    for (const auto& w : windows_) {
      if (w->web_view()) {
        related = w->web_view();
        break;
      }
    }
    windows_.push_back(window);
  }
  window->build(related);
  return WindowPtr(window);
}

Result<void> GtkApp::create_configured_windows() {
  // Stops at the first failure, and windows built before it stay open.
  for (const auto& config : start_.windows) {
    if (!config.create) continue;
    if (auto w = build_window(config); !w) return std::unexpected(w.error());
  }
  return {};
}

// The window is taken out of the list under the lock, and its last reference is dropped in a
// posted job rather than here. That way the object is not destroyed while the signal handler that
// reported its destruction is still running on it.
void GtkApp::window_destroyed(GtkShellWindow* window) {
  std::shared_ptr<GtkShellWindow> keep;
  {
    std::lock_guard lock(windows_mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == window) {
        keep = std::move(*it);
        windows_.erase(it);
        break;
      }
    }
  }
  // Released after the signal that is running on it.
  if (keep) loop_.post([keep] {});
}

Result<void> GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  // run_or_post delivers on the loop thread: at once when already there, queued otherwise.
  return bridge_.emit(std::string(label), event, payload, [this](std::function<void()> job) {
    return loop_.run_or_post(std::move(job));
  });
}

Result<void> GtkApp::emit(std::string_view event, const Json& payload) {
  return bridge_.emit(std::nullopt, event, payload, [this](std::function<void()> job) {
    return loop_.run_or_post(std::move(job));
  });
}

void GtkApp::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  bridge_.listen(event, std::move(handler));
}

void GtkApp::exit(int code) {
  // When gtk_main has not started yet, run_loop sees exit_requested_ and never enters it.
  auto quit = [this, code] {
    exit_code_ = code;
    exit_requested_ = true;
    if (running_) gtk_main_quit();
  };
  if (loop_.on_loop_thread()) {
    quit();
    return;
  }
  // When the loop is closed, nobody would run quit, so the process ends here with `code` and no
  // destructors run.
  if (!loop_.post(quit)) {
    tidy_up();
    _exit(code);
  }
}

int GtkApp::run_loop() {
  running_ = true;
  if (!exit_requested_) gtk_main();
  running_ = false;
  // Closing after gtk_main returns makes later posts fail, so a later exit call takes the _exit
  // path.
  loop_.close();
  return exit_code_;
}

// Streams are flushed because the _exit calls that follow skip stdio's own flushing.
void GtkApp::tidy_up() {
  if (guard_) guard_->release();
  std::fflush(stdout);
  std::fflush(stderr);
}

void GtkApp::restart() {
  // The identifier is given up first, so the new process becomes the instance.
  tidy_up();
  if (auto exe = executable_path()) {
    std::vector<std::string> args = options_.args;
    if (args.empty()) args.push_back(*exe);
    // argv[0] becomes the resolved executable, and an empty argument list becomes just that path.
    // Whether the spawn works or not, this process then ends with status 0 and no destructors.
    args[0] = *exe;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int err = posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), environ);
        err != 0) {
      std::fprintf(stderr, "relaunch: could not start %s: %s\n", exe->c_str(), std::strerror(err));
    }
  } else {
    std::fputs("relaunch: the running executable was not found\n", stderr);
  }
  std::fflush(stderr);
  _exit(0);
}

void GtkApp::record_start_link() {
  // Records the link the process was launched with, without emitting the deep-link event.
  if (auto link = link_from_arguments(options_.args, link_schemes())) set_current_link(*link);
}

Result<void> GtkApp::register_url_scheme() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(std::string("the running executable was not found"));
  const auto schemes = link_schemes();
  const std::string dir = std::string(g_get_user_data_dir()) + "/applications";
  // The directory is created private to the user (0700) if missing. errno holds the reason when
  // this fails.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("{}: {}", dir, std::strerror(errno)));
  }
  const std::string path = dir + "/" + std::string(kDesktopEntryName);
  const std::string text = desktop_entry_text(start_.product_name, *exe, schemes);
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &raw)) {
    GErrorPtr e(raw);
    return std::unexpected(std::string(e->message));
  }
  // The entry is looked up by its file name among the desktop's data directories, which confirms
  // the desktop can find the file just written. The per-scheme loop below stops at the first
  // scheme that fails, leaving the earlier ones set.
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(kDesktopEntryName.data()));
  if (!info) return std::unexpected(fmt::format("{} is not found by the desktop", path));
  for (const auto& s : schemes) {
    const std::string type = "x-scheme-handler/" + s;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &raw)) {
      GErrorPtr e(raw);
      return std::unexpected(std::string(e->message));
    }
  }
  return {};
}

void GtkApp::handle_call(const std::shared_ptr<GtkShellWindow>& window, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  // The answer may be called from any thread. Sharing `pending` keeps the reply referenced until
  // the last copy of the answer is gone.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  const auto loop_thread = std::this_thread::get_id();
  AnswerSink answer = [pending, loop_thread](std::string text) {
    if (std::this_thread::get_id() == loop_thread) {
      pending->send(text);
      return;
    }
    // Posted without the Loop object: an answer may come after the app is gone.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([pending, text = std::move(text)] { pending->send(text); }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  // Anything other than a string reaches the bridge as an empty PageMessage.
  if (!jsc_value_is_string(message)) {
    bridge_.receive(*window, PageMessage{}, std::move(answer));
    return;
  }
  // Taken as the string it is, NULs and all: a part's slice is never parsed. The UTF-8 of
  // a text with a lone surrogate stops before it, which its length in UTF-16 tells.
  GBytesPtr bytes(jsc_value_to_string_as_bytes(message));
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(message, "length"));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // A null buffer becomes an empty view. The UTF-16 length travels beside the bytes, so "ab" plus
  // a lone surrogate arrives as 2 bytes with length 3.
  const std::string_view text(data ? data : "", data ? size : 0);
  bridge_.receive(*window,
                  PageMessage{text, static_cast<size_t>(jsc_value_to_double(length.get()))},
                  std::move(answer));
}

gboolean GtkApp::handle_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Other decision types, such as responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw_uri ? raw_uri : "";
  // Only in-page navigation to the app origin or about:blank proceeds. A new-window request is
  // always ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_origin(uri) || uri == "about:blank")) {
    return FALSE;
  }
  // A window never leaves the app origin; a link the person follows goes to the
  // system's browser instead.
  webkit_policy_decision_ignore(decision);
  // Counts as followed when it is a link click, or a new-window request made with a user gesture.
  // Such a link opens in the default handler only when open_link_clicks is set and
  // is_external_link accepts it.
  const bool followed =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
       webkit_navigation_action_is_user_gesture(action));
  if (options_.open_link_clicks && followed && is_external_link(uri)) {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
      GErrorPtr e(raw);
      std::fprintf(stderr, "could not open %s: %s\n", uri.c_str(), e ? e->message : "");
    }
  }
  return TRUE;
}

void GtkApp::serve_page(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedPage> found;
  // Anything outside the app origin, a missing serve_page or a page it does not find gets a
  // not-found error. A null path is passed on as "".
  if (uri && is_app_origin(uri) && app->start_.serve_page) {
    found = app->start_.serve_page(path ? path : "");
  }
  if (!found) {
    GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  // The body moves to the heap and the GBytes owns it, deleting the vector when the last reference
  // goes. After the stream takes its own reference, the local one is dropped.
  auto* body = new std::vector<uint8_t>(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), found->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers set on the response replace it all, the type set above included.
  soup_message_headers_replace(headers, "Content-Type", found->content_type.c_str());
  if (found->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                found->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The session reports the product's name and version. Each view it asks for comes from
  // on_automation_view.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->start_.product_name.c_str());
  const auto& v = app->start_.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Each automation view gets its own 800x600 toplevel, sharing the app's web context and
  // settings. The view's close signal destroys that window, and the view is returned to the
  // session.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context(),
                                            "settings", app->settings(),
                                            "is-controlled-by-automation", TRUE, nullptr));
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(
      view, "close",
      G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
  gtk_widget_show_all(window);
  return view;
}

}  // namespace velmar::shell::gtk
