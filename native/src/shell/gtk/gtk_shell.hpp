#pragma once
// The GTK 3 + WebKitGTK backend of the window framework: GTK's windows, WebKit's views,
// the script message handler that hands each page message to the host bridge
// (host_bridge.hpp), scripts run in a view, the app scheme and the navigation policy.
// Everything here runs on the event-loop thread (the thread that built the GtkApp) unless
// a member says otherwise; the shell::App and shell::Window members follow the threading
// contract of shell.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/builder.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/loop.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/host_bridge.hpp"
#include "shell/shell.hpp"

namespace velmar::shell::gtk {

// The origin of the embedded pages: scheme "app", host "localhost".
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
bool is_app_origin(std::string_view uri);

struct GtkAppOptions {
  bool automation = false;        // WebDriver may drive the views (argument --automation)
  bool open_link_clicks = false;  // the opener takes link clicks outside the app origin
  std::vector<std::string> args;  // this process's arguments, executable first
};

class GtkApp;

class GtkShellWindow final : public Window,
                             public BridgeWindow,
                             public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkApp& app, WindowConfig config);
  ~GtkShellWindow() override;

  const std::string& label() const override { return config_.label; }
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> set_size(LogicalSize size) override;
  Result<void> set_position(LogicalPosition pos) override;
  Result<void> close() override;
  Result<void> set_ignore_cursor_events(bool ignore) override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<double> scale_factor() override;
  void on_window_event(std::function<void(WindowEvent)> handler) override;

  // Loop thread only.
  void build(WebKitWebView* related);
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  WindowPtr window() override { return shared_from_this(); }
  OriginKind page_origin() const override;
  void run_script(const std::string& script) override;
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

 private:
  Result<void> setter(std::function<void(GtkShellWindow&)> op);
  template <class T>
  Result<T> query(std::function<Result<T>(GtkShellWindow&)> fn);
  void fire(WindowEvent e);
  void apply_input_shape();
  void size_hints(int width, int height);
  void destroyed();
  int scale() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static GdkFilterReturn x_filter(GdkXEvent*, GdkEvent*, gpointer self);

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view_ = nullptr;
  std::mutex handlers_mu_;
  std::vector<std::function<void(WindowEvent)>> handlers_;
  bool ignore_cursor_ = false;
  std::optional<GdkRectangle> last_geometry_;
  int documents_ = 0;               // top-level documents committed
  bool reloading_crashed_ = false;  // the next one replaces a page whose process ended
};

class GtkApp final : public App {
 public:
  // Call on the thread that ran gtk_init; it becomes the loop thread.
  GtkApp(StartRecord start, GtkAppOptions options);
  ~GtkApp() override;

  std::vector<WindowPtr> windows() override;
  WindowPtr find_window(std::string_view label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<void> run_on_loop(const std::function<void()>& job) override;
  Result<WindowPtr> create_window(const WindowConfig& config) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const Json& payload) override;
  Result<void> emit(std::string_view event, const Json& payload) override;
  void listen(std::string_view event, std::function<void(const std::string&)> handler) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Result<void> register_url_scheme() override;

  // Backend members (loop thread).
  void set_dispatcher(Dispatcher dispatcher) { bridge_.set_dispatcher(std::move(dispatcher)); }
  void set_guard(std::unique_ptr<SingleInstance> guard) { guard_ = std::move(guard); }
  SingleInstance* guard() { return guard_.get(); }
  Loop& loop() { return loop_; }
  const StartRecord& start() const { return start_; }
  const GtkAppOptions& options() const { return options_; }
  // Builds the windows whose `create` is set, in order.
  Result<void> create_configured_windows();
  // Runs the loop until exit(); answers the code.
  int run_loop();
  // Gives up the identifier and flushes what is written, before the process ends.
  void tidy_up();
  // A start whose only argument is a link records it as the current link.
  void record_start_link();

  void handle_call(const std::shared_ptr<GtkShellWindow>& window, JSCValue* message,
                   WebKitScriptMessageReply* reply);
  void window_destroyed(GtkShellWindow* window);
  gboolean handle_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  WebKitWebContext* web_context() const { return web_context_.get(); }
  WebKitSettings* settings() const { return settings_.get(); }
  GdkPixbuf* icon() const { return icon_.get(); }
  const std::vector<std::string>& injected_scripts() const { return injected_scripts_; }

 private:
  Result<WindowPtr> build_window(const WindowConfig& config);
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  StartRecord start_;
  GtkAppOptions options_;
  Loop loop_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitSettings> settings_;
  GObjectPtr<GdkPixbuf> icon_;
  std::vector<std::string> injected_scripts_;
  HostBridge bridge_;
  std::unique_ptr<SingleInstance> guard_;
  std::mutex windows_mu_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
  int exit_code_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
};

// Monitors as the program sees them: physical pixels with the monitor's scale factor.
Monitor to_monitor(GdkMonitor* monitor);

// This process's arguments, executable first (from /proc/self/cmdline).
std::vector<std::string> process_arguments();

}  // namespace velmar::shell::gtk
