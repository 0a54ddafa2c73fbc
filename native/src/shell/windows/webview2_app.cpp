/*
 * Runs the WebView2 side of the app. The constructor gathers the page scripts and registers the
 * window class, start_environment asks the factory for a WebView2 environment, and windows are
 * then built on the loop thread against that environment and kept in windows_ under windows_mu_.
 * Requests to the app origin are answered from start_.serve_page, other navigation is refused, and
 * a lost browser process makes each window drop and remake its view under a new environment.
 * Ending goes through exit or restart; restart gives up the single-instance guard, waits for the
 * browser process to end and starts the executable again.
 */
#include <shlwapi.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>

#include "platform/windows/wide_text.hpp"
#include "shell/deep_link.hpp"
#include "shell/page_setup.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/url_scheme.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

namespace {

constexpr wchar_t kWindowClass[] = L"VelmarWindow";
constexpr int kIconResource = 1;

// Same length and each byte equal after std::tolower, so the origin's scheme and host match
// whatever their case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The headers of a served page as CreateWebResourceResponse takes them.
std::wstring header_text(const ServedPage& page) {
  // The header lines are joined with CRLF, e.g. "Content-Type: text/html" alone, or followed by
  // "\r\nContent-Security-Policy: ..." when the page carries a policy.
  std::string text = "Content-Type: " + page.content_type;
  if (page.content_security_policy) {
    text += "\r\nContent-Security-Policy: " + *page.content_security_policy;
  }
  return win::to_wide(text);
}

}  // namespace

// A prefix match alone is not enough: the origin counts only when nothing, a path, a query or a
// fragment follows it, so the origin followed by ":8080" or by more host letters is refused.
bool is_app_origin(std::string_view uri) {
  if (uri.size() < kAppOrigin.size() ||
      !equal_ignoring_case(uri.substr(0, kAppOrigin.size()), kAppOrigin)) {
    return false;
  }
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// Keeps what follows the origin up to any query or fragment: origin + "/a/b?x=1" gives "/a/b", and
// the origin alone or origin + "#top" gives "/". Callers check is_app_origin first.
std::string app_path(std::string_view uri) {
  std::string_view rest = uri.substr(std::min(uri.size(), kAppOrigin.size()));
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

WebView2App::WebView2App(StartRecord start, WebView2AppOptions options, EnvironmentFactory factory)
    : start_(std::move(start)),
      options_(std::move(options)),
      factory_(std::move(factory)),
      bridge_(*this, start_.authority) {
  // The embedded channel scripts lead the list, followed by the configured ones as adjusted by
  // with_service_origin.
  injected_scripts_ = embedded_channel_scripts();
  for (auto& script : with_service_origin(start_.injected_scripts, start_.service_origin)) {
    injected_scripts_.push_back(std::move(script));
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WebView2Window::procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconResource));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  // Registration fails when the class already exists in this module, as for a second WebView2App;
  // the existing class's atom is then taken instead.
  window_class_ = RegisterClassExW(&wc);
  if (!window_class_ && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    window_class_ = static_cast<ATOM>(GetClassInfoExW(wc.hInstance, kWindowClass, &wc));
  }
}

// The list is swapped out under the lock and cleared outside it, so the windows are destroyed
// without windows_mu_ held. The windows go before the environment, and the loop closes last.
WebView2App::~WebView2App() {
  std::vector<std::shared_ptr<WebView2Window>> windows;
  {
    std::lock_guard lock(windows_mu_);
    windows.swap(windows_);
  }
  windows.clear();
  environment_.reset();
  loop_.close();
}

// ready is called from the completion handler, not from here. When COM is not set up or the
// factory itself fails, the error is returned here instead.
Result<void> WebView2App::start_environment(std::function<void(Result<void>)> ready) {
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                           IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this, ready = std::move(ready)](HRESULT result,
                                       ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || !environment) {
          ready(std::unexpected(fmt::format("WebView2(\"the environment could not be made: {}\")",
                                            hresult_text(FAILED(result) ? result : E_POINTER))));
          return S_OK;
        }
        // The handler's environment argument is only borrowed for the call, so a reference is
        // added before keeping it in environment_.
        environment->AddRef();
        *environment_.put() = environment;
        ready({});
        return S_OK;
      });
  if (FAILED(apartment_.result())) {
    return std::unexpected(
        fmt::format("WebView2(\"COM could not be initialised for the web views' thread: {}\")",
                    hresult_text(apartment_.result())));
  }
  const HRESULT asked = factory_(options_.user_data_folder, done.get());
  if (FAILED(asked)) {
    // Only a runtime that is not there is "no runtime"; anything else says what it was.
    const bool missing = asked == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return std::unexpected(fmt::format("WebView2(\"{}: {}\")",
                                       missing ? "no WebView2 runtime could be started"
                                               : "the WebView2 environment could not be made",
                                       hresult_text(asked)));
  }
  return {};
}

// A copy is returned so callers can walk the windows without holding windows_mu_.
std::vector<WindowPtr> WebView2App::windows() {
  std::lock_guard lock(windows_mu_);
  return {windows_.begin(), windows_.end()};
}

WindowPtr WebView2App::find_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

// The monitor queries run on the loop thread through query and hand their result back to the
// caller.
Result<std::optional<Monitor>> WebView2App::primary_monitor() {
  return loop_.query<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    HMONITOR m = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<std::vector<Monitor>> WebView2App::available_monitors() {
  return loop_.query<std::vector<Monitor>>(
      []() -> Result<std::vector<Monitor>> { return all_monitors(); });
}

Result<void> WebView2App::run_on_loop(const std::function<void()>& job) {
  return loop_.query<void>([&job]() -> Result<void> {
    job();
    return {};
  });
}

Result<WindowPtr> WebView2App::create_window(const WindowConfig& config) {
  return loop_.query<WindowPtr>([this, config] { return build_window(config); });
}

// Runs on the loop thread. The window is listed before build so callbacks during building can find
// it; a failed build takes it out again through window_destroyed. Labels must be unique, and no
// window is built before the environment is ready.
Result<WindowPtr> WebView2App::build_window(const WindowConfig& config) {
  if (!environment_) return std::unexpected(std::string("the web view environment is not ready"));
  if (find_window(config.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto window = std::make_shared<WebView2Window>(*this, config);
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(window);
  }
  if (auto built = window->build(environment_.get()); !built) {
    window_destroyed(window.get());
    return std::unexpected(built.error());
  }
  return WindowPtr(window);
}

// Stops at the first window that cannot be built; the windows built before it stay open.
Result<void> WebView2App::create_configured_windows() {
  for (const auto& config : start_.windows) {
    if (!config.create) continue;
    if (auto w = build_window(config); !w) return std::unexpected(w.error());
  }
  return {};
}

// The last reference is moved into a no-op posted job, so the window is freed only when the loop
// runs that job, after the message currently running on it.
void WebView2App::window_destroyed(WebView2Window* window) {
  std::shared_ptr<WebView2Window> keep;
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
  // Released after the message that is running on it.
  if (keep) loop_.post([keep] {});
}

// Logs the failure to stderr first, then hands it to the optional window_failed callback.
void WebView2App::window_failed(const WebView2Window& window, const std::string& error) {
  std::fprintf(stderr, "the window `%s` could not get its page: %s\n", window.label().c_str(),
               error.c_str());
  std::fflush(stderr);
  if (options_.window_failed) options_.window_failed(window.label(), error);
}

// A second report while a recovery is in hand is ignored until remake clears recovering_.
void WebView2App::browser_lost() {
  if (recovering_) return;
  recovering_ = true;
  std::fprintf(stderr, "the WebView2 browser process ended; the web views are made again\n");
  // Out of the web view's call in hand.
  loop_.post([this] {
    std::vector<std::shared_ptr<WebView2Window>> windows;
    {
      std::lock_guard lock(windows_mu_);
      windows = windows_;
    }
    for (const auto& w : windows) w->lose_view();
    environment_.reset();
    auto remake = [this, windows](Result<void> ready) {
      recovering_ = false;
      for (const auto& w : windows) w->remake_view(environment_.get(), ready);
    };
    // When the environment cannot even be asked for, remake runs at once with that error, so every
    // window still hears the outcome and recovering_ is cleared.
    if (auto started = start_environment(remake); !started) remake(std::move(started));
  });
}

// True at once when there is no environment; false when the exit event could not be subscribed or
// the bound ran out first. The views are closed in every case.
bool WebView2App::close_views_and_wait(std::chrono::milliseconds bound) {
  if (!environment_) return true;
  auto exited = std::make_shared<bool>(false);
  ComRef<ICoreWebView2Environment5> environment5;
  EventRegistrationToken token{};
  const bool told =
      SUCCEEDED(environment_->QueryInterface(IID_ICoreWebView2Environment5,
                                             reinterpret_cast<void**>(environment5.put()))) &&
      SUCCEEDED(environment5->add_BrowserProcessExited(
          make_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                       IID_ICoreWebView2BrowserProcessExitedEventHandler>(
              [exited](ICoreWebView2Environment*,
                       ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                *exited = true;
                return S_OK;
              })
              .get(),
          &token));
  std::vector<std::shared_ptr<WebView2Window>> windows;
  {
    std::lock_guard lock(windows_mu_);
    windows = windows_;
  }
  for (const auto& w : windows) w->close_view();
  if (!told) return false;
  // The event comes through this thread's messages; the web views that could call back
  // into the program are closed.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!*exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    MSG msg;
    while (!*exited && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) break;  // the process ends after this anyway
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  environment5->remove_BrowserProcessExited(token);
  return *exited;
}

// run_or_post lets the delivery run right away on the loop thread and queues it from any other
// thread.
Result<void> WebView2App::emit_to(std::string_view label, std::string_view event,
                                  const Json& payload) {
  return bridge_.emit(std::string(label), event, payload, [this](std::function<void()> job) {
    return loop_.run_or_post(std::move(job));
  });
}

Result<void> WebView2App::emit(std::string_view event, const Json& payload) {
  return bridge_.emit(std::nullopt, event, payload, [this](std::function<void()> job) {
    return loop_.run_or_post(std::move(job));
  });
}

void WebView2App::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  bridge_.listen(event, std::move(handler));
}

// On the loop thread the quit applies at once; from another thread it is posted, and when posting
// fails the process tidies up and ends with the code directly. A quit that comes before run_loop
// sets exit_requested_, so the loop is then never run.
void WebView2App::exit(int code) {
  auto quit = [this, code] {
    exit_code_ = code;
    exit_requested_ = true;
    if (running_) loop_.quit(code);
  };
  if (loop_.on_loop_thread()) {
    quit();
    return;
  }
  if (!loop_.post(quit)) {
    tidy_up();
    ExitProcess(static_cast<UINT>(code));
  }
}

// running_ tells exit whether the loop must be told to quit or only the flags set.
int WebView2App::run_loop() {
  running_ = true;
  if (!exit_requested_) loop_.run();
  running_ = false;
  loop_.close();
  return exit_code_;
}

// Releasing the guard frees the identifier, so another start can become the instance.
void WebView2App::tidy_up() {
  if (guard_) guard_->release();
  std::fflush(stdout);
  std::fflush(stderr);
}

void WebView2App::restart() {
  // The identifier is given up first, so the new process becomes the instance; it starts
  // once the browser process of this one has ended.
  tidy_up();
  if (!close_views_and_wait(std::chrono::seconds(10))) {
    std::fprintf(stderr, "relaunch: the WebView2 browser process did not end in time\n");
  }
  if (auto exe = executable_path()) {
    // The first argument is replaced with the executable's path so the new process gets the same
    // arguments; an empty list gets one slot first.
    std::vector<std::string> args = options_.args;
    if (args.empty()) args.emplace_back();
    args[0] = win::to_utf8(exe->wstring());
    std::wstring line = command_line(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Both handles are closed at once and the new process is not waited for; ExitProcess(0)
    // follows whether it started or not.
    if (CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      std::fprintf(stderr, "relaunch: could not start %s: %s\n", args[0].c_str(),
                   win::system_error_text(GetLastError()).c_str());
    }
  } else {
    std::fprintf(stderr, "relaunch: %s\n", exe.error().c_str());
  }
  std::fflush(stderr);
  ExitProcess(0);
}

// Remembers the link this process was started with, when an argument carries one of the link
// schemes.
void WebView2App::record_start_link() {
  if (auto link = link_from_arguments(options_.args, link_schemes())) set_current_link(*link);
}

// Registers each link scheme with the product name as its description, stopping at the first one
// that fails.
Result<void> WebView2App::register_url_scheme() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  for (const auto& scheme : link_schemes()) {
    if (auto r = register_scheme(scheme, start_.product_name, *exe); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

// Only the app origin is answered: a page from serve_page with 200, otherwise 404, also when no
// serve_page is set. SHCreateMemStream copies the body, so page may go out of scope. When no
// response could be made, none is set and the web view handles the request itself.
void WebView2App::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&raw))) {
    return;
  }
  const std::string uri = win::to_utf8(take_co_string(raw));
  // Another origin's request is the web view's own business.
  if (!is_app_origin(uri)) return;
  std::optional<ServedPage> page;
  if (start_.serve_page) page = start_.serve_page(app_path(uri));
  ComRef<ICoreWebView2WebResourceResponse> response;
  if (!page) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    ComRef<IStream> body;
    *body.put() = SHCreateMemStream(page->body.data(), static_cast<UINT>(page->body.size()));
    environment_->CreateWebResourceResponse(body.get(), 200, L"OK", header_text(*page).c_str(),
                                            response.put());
  }
  if (response) args->put_Response(response.get());
}

// Only a same-window navigation to the app origin or about:blank is allowed; every new window is
// refused. A click a person makes on an external link goes to open_external when open_link_clicks
// is on.
bool WebView2App::allow_navigation(const std::string& uri, bool new_window, bool user_initiated) {
  if (!new_window && (is_app_origin(uri) || uri == "about:blank")) return true;
  // A window never leaves the app origin; a link the person follows goes to the
  // system's browser instead.
  if (options_.open_link_clicks && user_initiated && is_external_link(uri) && !is_app_origin(uri) &&
      options_.open_external) {
    options_.open_external(uri);
  }
  return false;
}

}  // namespace velmar::shell::windows
