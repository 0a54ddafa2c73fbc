#pragma once
// The Win32 + WebView2 backend of the window framework. Everything here runs on the
// event-loop thread (the thread that built the WebView2App) unless a member says
// otherwise; the shell::App and shell::Window members follow the threading contract of
// shell.hpp. The backend speaks to WebView2 only through the SDK's interfaces, starting
// from the environment its factory hands over, so the tests can hand in a web view of
// their own.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/builder.hpp"
#include "shell/event_loop.hpp"
#include "shell/host_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/windows/single_instance.hpp"
#include "shell/windows/webview2_com.hpp"

namespace velmar::shell::windows {

// The origin of the embedded pages. WebView2 serves a filtered https origin from memory
// without the custom-scheme options a MinGW build cannot pass; ".localhost" never
// resolves to the network.
inline constexpr std::string_view kAppOrigin = "https://app.localhost";
bool is_app_origin(std::string_view uri);
// The path of an address of the app origin: from its first "/" up to a query or fragment.
std::string app_path(std::string_view uri);

// Makes the process's one WebView2 environment for the user data folder and hands it to
// `done` (on the loop thread, from the message loop). A failure answered at once means
// no environment will come.
using EnvironmentFactory =
    std::function<HRESULT(const std::wstring& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

// The real one: WebView2Loader.dll from this executable's folder, found at run time. The
// loader itself honours WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, WEBVIEW2_USER_DATA_FOLDER,
// WEBVIEW2_RELEASE_CHANNELS and the others. An error when the loader cannot be loaded.
Result<EnvironmentFactory> loader_environment_factory();

struct WebView2AppOptions {
  std::vector<std::string> args;  // this process's arguments, executable first
  std::wstring user_data_folder;
  bool open_link_clicks = false;  // the opener takes link clicks outside the app origin
  // Hands an address to the system's default handler (any thread).
  std::function<void(const std::string& address)> open_external;
  // A window that could not get its page (its web view, a setting, a handler, a script
  // or its navigation failed), with the call and its HRESULT; it has been closed. Loop
  // thread. Said on the error stream as well.
  std::function<void(const std::string& label, const std::string& error)> window_failed;
};

// Jobs for the loop thread, kept apart from the loop so an answer that arrives after the
// application has gone finds a closed mailbox instead of freed memory.
class Mailbox {
 public:
  explicit Mailbox(HWND target) : target_(target) {}
  // Queues `job` and wakes the loop; false once closed.
  bool post(std::function<void()> job);
  // Runs what is queued now (loop thread).
  void drain();
  void close();

 private:
  std::mutex mu_;
  HWND target_;
  bool open_ = true;
  std::deque<std::function<void()>> jobs_;
};

// The Win32 message loop: other threads' jobs arrive through a message-only window, in
// the order they were posted.
class Win32Loop final : public EventLoop {
 public:
  Win32Loop();
  ~Win32Loop() override;
  bool post(std::function<void()> job) override;
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  // Runs the message loop until quit(); answers its code.
  int run();
  void quit(int code) { PostQuitMessage(code); }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
  std::shared_ptr<Mailbox> mailbox_;
};

class WebView2App;

class WebView2Window final : public Window,
                             public BridgeWindow,
                             public std::enable_shared_from_this<WebView2Window> {
 public:
  WebView2Window(WebView2App& app, WindowConfig config);
  ~WebView2Window() override;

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

  // The host bridge's view of it (loop thread). The page's origin is that of the document
  // that sent the message in hand, as the message names it.
  WindowPtr window() override { return shared_from_this(); }
  OriginKind page_origin() const override { return sender_origin_; }
  void run_script(const std::string& script) override;
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

  // Loop thread only.
  Result<void> build(ICoreWebView2Environment* environment);
  HWND hwnd() const { return hwnd_; }
  ICoreWebView2* web_view() const { return view_.get(); }
  bool alive() const { return hwnd_ != nullptr; }
  // After the browser process's end: the web view is gone, the window stays.
  void lose_view();
  // A new web view from the environment made again; `ready` is its coming or the error
  // that ends the window.
  void remake_view(ICoreWebView2Environment* environment, const Result<void>& ready);
  // Closes the web view for good (the window stays until it is destroyed).
  void close_view();
  // The page's current document; a new one starts at every navigation's content.
  uint64_t document() const { return document_; }
  // Sends one text to the page's message channel.
  void post_to_page(const std::string& text);

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  Result<void> setter(std::function<void(WebView2Window&)> op);
  template <class T>
  Result<T> query(std::function<Result<T>(WebView2Window&)> fn);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void fire(WindowEvent e);
  Result<void> make_view(ICoreWebView2Environment* environment);
  void attach(ComRef<ICoreWebView2Controller> controller);
  Result<void> set_up_view();
  void add_scripts();
  void navigate_home();
  void page_failed(const std::string& error);
  void focus_view();
  void show_view(bool shown);
  void said(const char* call, HRESULT hr) const;
  void fit_view();
  void place(std::optional<PhysicalPosition> at, LogicalSize size);
  void destroyed();
  double scale() const;
  DWORD style() const;
  DWORD ex_style() const;
  int show_command() const;

  WebView2App& app_;
  WindowConfig config_;
  HWND hwnd_ = nullptr;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> view_;
  uint64_t document_ = 0;
  bool view_shown_ = false;
  bool failed_ = false;
  OriginKind sender_origin_ = OriginKind::remote;
  bool ignore_cursor_ = false;
  std::mutex handlers_mu_;
  std::vector<std::function<void(WindowEvent)>> handlers_;
};

class WebView2App final : public App {
 public:
  // Call on the thread that will run the message loop; it becomes the loop thread.
  WebView2App(StartRecord start, WebView2AppOptions options, EnvironmentFactory factory);
  ~WebView2App() override;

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
  Win32Loop& loop() { return loop_; }
  const StartRecord& start() const { return start_; }
  const WebView2AppOptions& options() const { return options_; }
  const std::vector<std::string>& injected_scripts() const { return injected_scripts_; }
  ATOM window_class() const { return window_class_; }
  // Asks the factory for the environment; `ready` runs on the loop thread when it has
  // come, or with the error when it will not. An error here: it was refused at once.
  Result<void> start_environment(std::function<void(Result<void>)> ready);
  // Builds the windows whose `create` is set, in order.
  Result<void> create_configured_windows();
  // Runs the loop until exit(); answers the code.
  int run_loop();
  // Gives up the identifier and flushes what is written, before the process ends.
  void tidy_up();
  void record_start_link();

  // One message from the page in `window` (which is the caller, never what the message
  // says), for the host bridge; `answer` carries the reply text to that document once,
  // from any thread.
  void page_message(WebView2Window& window, const PageMessage& message, AnswerSink answer);
  // A request of the window's web view: pages of the app origin from memory.
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  // A navigation (or new window) to `uri`: answers whether it may happen in the window;
  // one that may not goes to the opener when the person followed a link.
  bool allow_navigation(const std::string& uri, bool new_window, bool user_initiated);
  void window_destroyed(WebView2Window* window);
  void window_failed(const WebView2Window& window, const std::string& error);
  // The browser process of the environment ended: the environment and every window's web
  // view are made again and the pages loaded, or each window ends with the error.
  void browser_lost();
  // Closes every web view and waits (up to `bound`, running this thread's messages) for the
  // browser process to end, so that a new process of the same user data folder does not
  // join the dying one. Whether it ended.
  bool close_views_and_wait(std::chrono::milliseconds bound);

 private:
  Result<WindowPtr> build_window(const WindowConfig& config);

  StartRecord start_;
  WebView2AppOptions options_;
  EnvironmentFactory factory_;
  // The loop thread is a single-threaded apartment for as long as the app lives: WebView2
  // makes its environment nowhere else.
  win::StaApartment apartment_;
  Win32Loop loop_;
  ATOM window_class_ = 0;
  ComRef<ICoreWebView2Environment> environment_;
  std::vector<std::string> injected_scripts_;
  HostBridge bridge_;
  std::unique_ptr<SingleInstance> guard_;
  std::mutex windows_mu_;
  std::vector<std::shared_ptr<WebView2Window>> windows_;
  int exit_code_ = 0;
  bool recovering_ = false;
  bool running_ = false;
  bool exit_requested_ = false;
};

// The channel between the pages' host bridge and WebView2's web messages (embedded from
// webview2_channel.js when the backend is built); run in every page before the bridge.
std::vector<std::string> embedded_channel_scripts();

// A message of the page's channel (webview2_channel.js): "<id>:<text>", read from its JSON
// form, since the string form ends at the first NUL. `text` is converted to UTF-8 up to an
// unpaired surrogate, `units` counts the page's UTF-16 units: the host bridge refuses a
// text that did not arrive whole.
struct ChannelMessage {
  std::string id;
  std::string text;
  size_t units = 0;
};
// None when the message has no id of the channel's: there is no one to answer.
std::optional<ChannelMessage> read_channel_message(std::wstring_view json);

// Monitors as the program sees them: physical pixels with the monitor's scale factor.
Monitor to_monitor(HMONITOR monitor);
std::vector<Monitor> all_monitors();
// A logical point in physical pixels with the factor of the monitor it falls on, whose
// logical rectangle is its physical one divided by that factor; off every monitor, the
// primary's factor.
PhysicalPosition physical_point(LogicalPosition point, const std::vector<Monitor>& monitors);

}  // namespace velmar::shell::windows
