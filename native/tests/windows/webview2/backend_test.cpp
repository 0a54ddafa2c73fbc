// The WebView2 backend with real Win32 windows under Wine and our own web view behind the
// SDK's interfaces (fake_webview2.hpp): the windows the configuration asks for, window
// operations from other threads, click-through, the pages served from memory, the page
// channel and the host bridge behind it, events, navigations away, a failed renderer and
// the program's end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands/overlay.hpp"
#include "app/config/assets.hpp"
#include "app/config/context.hpp"
#include "app/host/lifecycle.hpp"
#include "platform/input.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"
#include "shell/call_intake.hpp"
#include "shell/page_setup.hpp"
#include "windows/test_window.hpp"
#include "windows/webview2/fake_webview2.hpp"

namespace velmar {
namespace {

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::StartRecord;
using shell::WindowConfig;
using shell::windows::WebView2App;
using shell::windows::WebView2AppOptions;
using shell::windows::WebView2Window;
using wintest::FakeEnvironment;
using wintest::FakeWebView;

// Origin of the app's pages; expected addresses are built as kApp + "/" + page, so "index.html"
// becomes kApp + "/index.html".
constexpr wchar_t kApp[] = L"https://app.localhost";

// Start record built from the embedded assets and a service address; the tests below find its
// windows under the labels "main" and "agent".
StartRecord program_start() {
  return start_record(build_context(embedded_assets(), "https://velmar.ai"));
}

// A window configuration with only a label and a page set; every other field keeps its
// WindowConfig default until a test changes it.
WindowConfig page_window(std::string label, std::string url) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  return config;
}

// A start record with the given windows and every other field default-constructed; an empty list
// gives a backend with no windows at the start.
StartRecord start_with(std::vector<WindowConfig> windows) {
  StartRecord start;
  start.windows = std::move(windows);
  return start;
}

// The backend on a loop thread of its own, as the program runs it on its main thread.
// `prepare` sees the web view's environment before anything asks it for anything; unless
// told otherwise the constructor waits until every window built at the start has its page.
class RunningApp {
 public:
  // `wait` is false when a test makes the web view's set-up fail, because those windows never get
  // a page and pages_loaded would only time out.
  explicit RunningApp(StartRecord start, WebView2AppOptions options = {},
                      shell::Dispatcher dispatcher = {},
                      std::function<void(FakeEnvironment&)> prepare = {}, bool wait = true) {
    *environment_.put() = new FakeEnvironment;
    // `prepare` runs before the loop thread exists, so failures it installs are in place before
    // the backend's first call reaches the environment.
    if (prepare) prepare(*environment_.get());
    // The promise is a local captured by reference; the thread touches it only up to set_value,
    // and the constructor waits on it before going on.
    std::promise<void> ready;
    thread_ = std::thread([this, &ready, start = std::move(start), options = std::move(options),
                           dispatcher = std::move(dispatcher)]() mutable {
      // The backend is made on the loop thread, so its windows and web views belong to that thread
      // and every later use goes through on_loop.
      app_ = std::make_unique<WebView2App>(std::move(start), std::move(options), factory());
      app_->set_dispatcher(std::move(dispatcher));
      // Runs on the loop thread once the environment is ready: on success it builds the configured
      // windows and stores that result, on failure it keeps the environment's error.
      auto started = app_->start_environment([this](shell::Result<void> r) {
        built_ = r ? app_->create_configured_windows() : r;
        environment_came_ = true;
      });
      // A failure reported at once is stored the same way, so the polling below ends instead of
      // running into its 30 s deadline.
      if (!started) {
        built_ = started;
        environment_came_ = true;
      }
      // Signalled before run_loop, so app_ is set by the time the constructor calls on_loop.
      ready.set_value();
      // run_loop returns only when the loop ends; its code is kept for ended(), and the backend is
      // destroyed on the same thread that made it.
      code_ = app_->run_loop();
      app_.reset();
    });
    ready.get_future().wait();
    // The environment comes from the message loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // environment_came_ is a plain bool written on the loop thread, so it is read only inside
    // on_loop jobs and never directly from this thread.
    bool came = false;
    while (!came && std::chrono::steady_clock::now() < deadline) {
      on_loop([&] { came = environment_came_; });
      if (!came) std::this_thread::yield();
    }
    EXPECT_TRUE(came) << "the web view environment never came";
    if (wait && came && built_) {
      EXPECT_TRUE(pages_loaded()) << "a window never got its page";
    }
  }
  // If ended() has already joined the thread, joinable is false and the backend, already reset on
  // the loop thread, is not touched again.
  ~RunningApp() {
    if (thread_.joinable()) {
      // exit(0) is called from the test thread and ends the loop so that the join can return.
      app_->exit(0);
      thread_.join();
    }
  }

  WebView2App& app() { return *app_; }
  const shell::Result<void>& built() const { return built_; }
  // Runs `job` on the loop thread, where the web view lives.
  void on_loop(const std::function<void()>& job) { ASSERT_TRUE(app_->run_on_loop(job)); }
  // Waits until `done` (run on the loop thread) holds; false when it did not in 30 s.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool now = false;
      on_loop([&] { now = done(); });
      if (now) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Every window has its web view with a document loaded.
  bool pages_loaded() {
    // A window with no web view yet, or with an empty source, counts as not loaded; with no
    // windows at all the wait succeeds on its first round.
    return wait_until([&] {
      for (const auto& w : app_->windows()) {
        auto* view = environment().view_of(static_cast<WebView2Window&>(*w).hwnd());
        if (!view || view->source.empty()) return false;
      }
      return true;
    });
  }
  // What the web view had queued for the message loop before now has run.
  void settle() {
    // Shared so the queued job still has a live flag if the wait times out and settle returns
    // before the job runs.
    auto done = std::make_shared<bool>(false);
    // The marker job is queued after everything the fake already held, so once it has run the
    // queue has been worked through at least that far.
    on_loop([&] { environment().rules().later([done] { *done = true; }); });
    EXPECT_TRUE(wait_until([&] { return *done; }));
  }
  HWND hwnd(std::string_view label) {
    auto w = app_->find_window(label);
    // Null when no window has that label; the cast relies on every window of this backend being a
    // WebView2Window.
    return w ? static_cast<WebView2Window&>(*w).hwnd() : nullptr;
  }
  // The environment the backend has now: a new one after each browser exit.
  FakeEnvironment& environment() {
    std::lock_guard lock(environments_mu_);
    // Until the backend first asks the factory the list is empty and the prepared environment is
    // answered; after a browser exit the newest one is.
    return environments_.empty() ? *environment_.get() : *environments_.back();
  }
  size_t environments_made() {
    std::lock_guard lock(environments_mu_);
    // One after the start, two after one browser exit and a successful remake.
    return environments_.size();
  }
  // A later environment is refused at once with `result`.
  void refuse_next(HRESULT result) { refuse_next_ = result; }
  // Null when the label names no window or the window has no web view in the current environment.
  FakeWebView* view(std::string_view label) { return environment().view_of(hwnd(label)); }
  wintest::FakeController* controller(std::string_view label) {
    return environment().controller_of(hwnd(label));
  }
  // Waits for the loop to end on its own; its exit code.
  int ended() {
    // Blocks until the loop ends by itself; after this the destructor finds the thread joined and
    // does not call exit.
    thread_.join();
    return code_;
  }

 private:
  // The prepared environment first; a fresh one at each later ask, as the runtime's
  // loader makes one.
  shell::windows::EnvironmentFactory factory() {
    return [this](const std::wstring& folder,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
      FakeEnvironment* next = nullptr;
      {
        std::lock_guard lock(environments_mu_);
        // A refusal is returned without calling `done` and is never applied to the first ask, so
        // the initial start cannot be refused.
        if (!environments_.empty() && FAILED(refuse_next_)) return refuse_next_;
        if (environments_.empty()) {
          // The extra reference balances the Release in the deleter below, so environment_ keeps
          // its own reference.
          environment_.get()->AddRef();
          next = environment_.get();
        } else {
          next = new FakeEnvironment;
        }
        // Every environment handed out is recorded, which is what environments_made() counts.
        environments_.emplace_back(next, [](FakeEnvironment* e) { e->Release(); });
      }
      // Started outside the lock: if `done` is called from inside start and reaches environment(),
      // a non-recursive std::mutex would otherwise deadlock.
      return next->start(done, folder);
    };
  }

  win::ComRef<FakeEnvironment> environment_;
  std::mutex environments_mu_;
  // Every environment handed out, in order; the last one is the current one.
  std::vector<std::shared_ptr<FakeEnvironment>> environments_;
  std::atomic<HRESULT> refuse_next_{S_OK};
  std::unique_ptr<WebView2App> app_;
  shell::Result<void> built_;
  // Set once the environment's outcome is known; the constructor polls it.
  bool environment_came_ = false;  // loop thread
  // -1 until run_loop returns.
  int code_ = -1;
  std::thread thread_;
};

// Window DPI over 96 dots per inch; a window at 144 DPI gives 1.5.
double scale_of(HWND hwnd) {
  return static_cast<double>(GetDpiForWindow(hwnd)) / USER_DEFAULT_SCREEN_DPI;
}

class WebView2Backend : public ::testing::Test {
 protected:
  // DPI awareness is set once for the process before any window exists, so GetDpiForWindow and the
  // rectangles below are in physical pixels.
  static void SetUpTestSuite() { win::make_process_dpi_aware(); }
};

TEST_F(WebView2Backend, WindowsTakeTheirStylesAndSizesFromTheirConfiguration) {
  WindowConfig decorated = page_window("decorated", "index.html");
  WindowConfig fixed = decorated;
  fixed.label = "fixed";
  fixed.resizable = false;
  WindowConfig bar = page_window("bar", "frame.html");
  // The bar has no frame, cannot be resized and never takes the focus; it also stays on top and
  // keeps out of the taskbar.
  bar.decorations = bar.resizable = bar.focus = bar.focusable = false;
  bar.always_on_top = bar.skip_taskbar = true;
  WindowConfig hidden = decorated;
  hidden.label = "hidden";
  hidden.visible = false;
  struct Row {
    WindowConfig config;
    // style_on bits must all be set and style_off bits all clear; the ex_ pair works the same way
    // for the extended style.
    LONG_PTR style_on, style_off, ex_on, ex_off;
  };
  // Extended styles the test expects only on the bar: topmost, tool window and no activation.
  const LONG_PTR ours = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
  const std::vector<Row> rows = {
      {decorated, WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX, WS_POPUP, 0, ours},
      {fixed, WS_CAPTION | WS_MINIMIZEBOX, WS_THICKFRAME | WS_MAXIMIZEBOX, 0, ours},
      {bar, WS_POPUP, WS_CAPTION | WS_THICKFRAME, ours, WS_EX_LAYERED | WS_EX_TRANSPARENT},
      {hidden, WS_CAPTION, 0, 0, ours},
  };
  // Windows step 60 px diagonally, at 40, 100, 160 and 220, so none lies exactly on another.
  int at = 40;
  std::vector<WindowConfig> configs;
  // Each row is copied, so rows keeps unplaced configurations; only configs holds the positions,
  // and the checks below read configs[i].
  for (auto row : rows) {
    row.config.x = at;
    row.config.y = at;
    row.config.width = 320;
    row.config.height = 200;
    at += 60;
    configs.push_back(row.config);
  }
  RunningApp running(start_with(configs));
  ASSERT_TRUE(running.built()) << running.built().error();
  for (size_t i = 0; i < rows.size(); ++i) {
    const WindowConfig& config = configs[i];
    SCOPED_TRACE(config.label);
    const HWND hwnd = running.hwnd(config.label);
    ASSERT_NE(hwnd, nullptr);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    EXPECT_EQ(style & rows[i].style_on, rows[i].style_on);
    EXPECT_EQ(style & rows[i].style_off, 0);
    EXPECT_EQ(ex & rows[i].ex_on, rows[i].ex_on);
    EXPECT_EQ(ex & rows[i].ex_off, 0);
    EXPECT_EQ(IsWindowVisible(hwnd) != FALSE, config.visible);

    // The configured size is the page's; the outer rectangle is what the queries answer.
    const double k = scale_of(hwnd);
    RECT client{}, outer{};
    GetClientRect(hwnd, &client);
    GetWindowRect(hwnd, &outer);
    // At k = 1.5 a configured width of 320 gives a client area 480 px wide.
    EXPECT_EQ(client.right, static_cast<LONG>(shell::to_physical_length(config.width, k)));
    EXPECT_EQ(client.bottom, static_cast<LONG>(shell::to_physical_length(config.height, k)));
    auto window = running.app().find_window(config.label);
    EXPECT_EQ(window->outer_position(), (PhysicalPosition{outer.left, outer.top}));
    EXPECT_EQ(window->outer_size(),
              (PhysicalSize{static_cast<uint32_t>(outer.right - outer.left),
                            static_cast<uint32_t>(outer.bottom - outer.top)}));
    EXPECT_EQ(window->scale_factor(), k);
    auto monitor = window->current_monitor();
    // Both the call and the value it carries must be present before the monitor's factor is read.
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->scale_factor, k);
    // The web view fills the page's area and loads the window's page.
    running.on_loop([&] {
      auto* controller = running.controller(config.label);
      ASSERT_NE(controller, nullptr);
      EXPECT_EQ(controller->bounds.right, client.right);
      EXPECT_EQ(controller->bounds.bottom, client.bottom);
      EXPECT_EQ(controller->visible, config.visible);  // shown only with its window
      // Exactly one navigation, to the window's own page under the app origin.
      EXPECT_THAT(running.view(config.label)->navigated,
                  ::testing::ElementsAre(std::wstring(kApp) + L"/" + win::to_wide(config.url)));
    });
  }
  // A window without decorations stands where it was placed, at its size.
  const HWND bar_hwnd = running.hwnd("bar");
  // configs[2] is the bar, placed at (160, 160); with no frame its outer rectangle is the
  // configured one times k.
  const double k = scale_of(bar_hwnd);
  auto bar_window = running.app().find_window("bar");
  EXPECT_EQ(bar_window->outer_position(),
            (PhysicalPosition{shell::to_physical_coord(*configs[2].x, k),
                              shell::to_physical_coord(*configs[2].y, k)}));
  EXPECT_EQ(bar_window->outer_size(),
            (PhysicalSize{shell::to_physical_length(320, k), shell::to_physical_length(200, k)}));
  // Shown without taking the focus.
  EXPECT_NE(GetForegroundWindow(), bar_hwnd);
}

// Sixty set_position calls made from the test thread; the moved handler records the window's left
// edge each time.
TEST_F(WebView2Backend, WindowOperationsFromAnotherThreadArriveInOrder) {
  WindowConfig config = page_window("moving", "frame.html");
  config.decorations = false;
  config.x = 50;
  config.y = 60;
  RunningApp running(start_with({config}));
  ASSERT_TRUE(running.built()) << running.built().error();
  auto window = running.app().find_window("moving");
  const HWND hwnd = running.hwnd("moving");
  std::mutex mu;
  std::vector<LONG> lefts;
  // The handler is guarded by a mutex because the test thread reads `lefts` at the end.
  window->on_window_event([&](shell::WindowEvent e) {
    if (e != shell::WindowEvent::moved) return;
    RECT r{};
    GetWindowRect(hwnd, &r);
    std::lock_guard lock(mu);
    lefts.push_back(r.left);
  });
  const double k = scale_of(hwnd);
  constexpr int kMoves = 60;
  // Moves one logical pixel at a time, from x = 51 up to x = 110.
  for (int i = 1; i <= kMoves; ++i)
    ASSERT_TRUE(window->set_position(LogicalPosition{50.0 + i, 60}));
  ASSERT_TRUE(window->set_size(LogicalSize{210, 110}));
  ASSERT_TRUE(window->hide());
  // A query waits behind the setters posted before it.
  EXPECT_EQ(window->outer_position(), (PhysicalPosition{shell::to_physical_coord(50 + kMoves, k),
                                                        shell::to_physical_coord(60, k)}));
  EXPECT_EQ(window->is_visible(), false);
  RECT client{};
  running.on_loop([&] { GetClientRect(hwnd, &client); });
  EXPECT_EQ(client.right, static_cast<LONG>(shell::to_physical_length(210, k)));
  EXPECT_EQ(client.bottom, static_cast<LONG>(shell::to_physical_length(110, k)));
  ASSERT_TRUE(window->show());
  EXPECT_EQ(window->is_visible(), true);
  // Exactly kMoves moves with strictly rising left edges: none lost, merged or reordered on the
  // way to the loop thread.
  std::lock_guard lock(mu);
  ASSERT_EQ(lefts.size(), static_cast<size_t>(kMoves));
  EXPECT_TRUE(std::is_sorted(lefts.begin(), lefts.end()));
  EXPECT_EQ(std::adjacent_find(lefts.begin(), lefts.end()), lefts.end());
}

TEST_F(WebView2Backend, ClickThroughLetsAClickFallToTheWindowBelow) {
  constexpr int kLeft = 420, kTop = 320, kWidth = 240, kHeight = 160;
  // The pointer is moved 60 px up and left of the target first, so it does not already rest where
  // the windows will be.
  ASSERT_TRUE(wintest::park_pointer(kLeft - 60, kTop - 60));
  wintest::TestWindow below(
      {.title = L"below", .x = kLeft, .y = kTop, .width = kWidth, .height = kHeight});
  ASSERT_TRUE(below.wait_painted());
  WindowConfig config = page_window("cover", "frame.html");
  config.decorations = false;
  config.always_on_top = true;
  RunningApp running(start_with({config}));
  ASSERT_TRUE(running.built()) << running.built().error();
  auto cover = running.app().find_window("cover");
  const double k = scale_of(running.hwnd("cover"));
  // The physical target is divided by k so the cover lands exactly over `below`; at k = 1.25, x =
  // 420 becomes 336 logical.
  ASSERT_TRUE(cover->set_position(LogicalPosition{kLeft / k, kTop / k}));
  ASSERT_TRUE(cover->set_size(LogicalSize{kWidth / k, kHeight / k}));
  // focused can fire more than once, and a second set_value on the promise would throw, hence
  // call_once.
  std::promise<void> focused;
  std::once_flag once;
  cover->on_window_event([&](shell::WindowEvent e) {
    if (e == shell::WindowEvent::focused) std::call_once(once, [&] { focused.set_value(); });
  });
  // `below` comes forward, but the cover stays above it because it is always on top.
  ASSERT_TRUE(below.bring_forward());
  auto input = make_sendinput_input()->open();
  ASSERT_TRUE(input) << input.error();
  auto click = [&] {
    ASSERT_TRUE((*input)->move_to(kLeft + kWidth / 2, kTop + kHeight / 2));
    ASSERT_TRUE((*input)->button(MouseButton::left, KeyMotion::click));
  };
  // Over the cover the click is the cover's: it comes forward, the window below hears nothing.
  click();
  // The first click lands on the cover, which comes forward.
  ASSERT_EQ(focused.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(cover->set_ignore_cursor_events(true));
  ASSERT_TRUE(cover->is_visible());  // the change has been made when the query answers
  click();
  // The second click, made once click-through is on, goes to `below`.
  ASSERT_TRUE(below.wait_for([](const auto& r) {
    return std::count_if(r.begin(), r.end(),
                         [](const wintest::Received& m) { return m.message == WM_LBUTTONUP; }) >= 1;
  }));
  const auto got = below.received();
  // One button-down only: the first click belonged to the cover, so just the second reached
  // `below`.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const wintest::Received& m) { return m.message == WM_LBUTTONDOWN; }),
            1);
}

TEST_F(WebView2Backend, PagesOfTheAppOriginAreServedFromMemory) {
  const AssetTable assets = embedded_assets();
  // The policy the program gives index.html; the test expects it as a header on the HTML page and
  // on no other asset.
  const auto page_policy = program_start().serve_page("/index.html")->content_security_policy;
  ASSERT_TRUE(page_policy);
  struct Row {
    std::wstring uri;
    bool pages;                 // the program's pages, or a server that knows none
    std::optional<int> status;  // none: not answered by the backend
    std::string key;            // the asset of the body
    std::wstring type;
    bool policy;
  };
  // The query and fragment are dropped before the asset lookup ("/app.js?v=1#top" reads
  // "/app.js"); other origins, including a host that only starts with the app's, get no answer
  // from the backend.
  const std::vector<Row> rows = {
      {std::wstring(kApp) + L"/index.html", true, 200, "/index.html", L"text/html", true},
      {std::wstring(kApp) + L"/app.js?v=1#top", true, 200, "/app.js", L"text/javascript", false},
      {std::wstring(kApp) + L"/fonts/YekanBakh-Bold.woff2", true, 200,
       "/fonts/YekanBakh-Bold.woff2", L"font/woff2", false},
      {std::wstring(kApp) + L"/index.html", false, 404, "", L"", false},
      {L"https://example.com/index.html", true, std::nullopt, "", L"", false},
      {L"https://app.localhost.example.com/index.html", true, std::nullopt, "", L"", false},
  };
  // Runs once with the program's pages and once with a serve_page that knows none, where an
  // app-origin request gets 404.
  for (bool pages : {true, false}) {
    StartRecord start = program_start();
    if (!pages)
      start.serve_page = [](std::string_view) { return std::optional<shell::ServedPage>(); };
    RunningApp running(std::move(start));
    ASSERT_TRUE(running.built()) << running.built().error();
    running.on_loop([&] {
      FakeWebView* view = running.view("main");
      ASSERT_NE(view, nullptr);
      // A single filter covers the whole app origin.
      EXPECT_THAT(view->filters, ::testing::ElementsAre(std::wstring(kApp) + L"/*"));
      for (const auto& row : rows) {
        if (row.pages != pages) continue;
        SCOPED_TRACE(win::to_utf8(row.uri));
        auto response = view->request(row.uri);
        if (!row.status) {
          EXPECT_FALSE(response);
          continue;
        }
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, *row.status);
        // The 404 row has no asset, so its body and headers are not checked.
        if (row.key.empty()) continue;
        const auto body = assets.read_asset(row.key);
        ASSERT_TRUE(body);
        EXPECT_EQ(response->body, std::string(body->begin(), body->end()));
        // Content-Type is expected as the first header line.
        EXPECT_THAT(response->headers, ::testing::StartsWith(L"Content-Type: " + row.type));
        const std::wstring policy_line = L"Content-Security-Policy: " + win::to_wide(*page_policy);
        if (row.policy) {
          // The CRLF before it makes the policy a header line of its own, after another one.
          EXPECT_THAT(response->headers, ::testing::HasSubstr(L"\r\n" + policy_line));
        } else {
          EXPECT_THAT(response->headers,
                      ::testing::Not(::testing::HasSubstr(L"Content-Security-Policy")));
        }
      }
    });
  }
}

TEST_F(WebView2Backend, EveryPageGetsTheChannelAndThenTheProgramsScriptsBeforeItLoads) {
  StartRecord start = program_start();
  // The program's injected scripts with the service origin applied; the test expects them after
  // the channel's own scripts.
  const auto scripts = shell::with_service_origin(start.injected_scripts, start.service_origin);
  RunningApp running(std::move(start));
  ASSERT_TRUE(running.built()) << running.built().error();
  running.on_loop([&] {
    std::vector<std::wstring> expected;
    for (const auto& s : shell::windows::embedded_channel_scripts())
      expected.push_back(win::to_wide(s));
    for (const auto& s : scripts) expected.push_back(win::to_wide(s));
    for (const char* label : {"main", "agent"}) {
      SCOPED_TRACE(label);
      EXPECT_EQ(running.view(label)->scripts, expected);
      // The first page is loaded once every script is in place.
      EXPECT_THAT(running.view(label)->navigation_scripts, ::testing::ElementsAre(expected));
    }
  });
}

TEST_F(WebView2Backend, NavigationsAwayAreCancelledAndFollowedLinksGoToTheOpener) {
  std::mutex mu;
  std::vector<std::string> opened;
  WebView2AppOptions options;
  // Followed links go to open_external, which here records the address instead of opening it.
  options.open_link_clicks = true;
  options.open_external = [&](const std::string& address) {
    std::lock_guard lock(mu);
    opened.push_back(address);
  };
  RunningApp running(program_start(), std::move(options));
  ASSERT_TRUE(running.built()) << running.built().error();
  struct Row {
    std::wstring uri;
    bool new_window, user;
    bool stays;  // the navigation goes on in the window
    bool opened;
  };
  // App-origin pages and about:blank stay; other addresses are cancelled and handed on only when
  // the person made the navigation and the scheme is an outside one, so the file: row is cancelled
  // and never opened.
  const std::vector<Row> rows = {
      {std::wstring(kApp) + L"/agent.html", false, true, true, false},
      {L"about:blank", false, false, true, false},
      {L"https://velmar.ai/app/credits", false, true, false, true},
      {L"https://velmar.ai/app/credits", false, false, false, false},
      {L"mailto:help@velmar.ai", false, true, false, true},
      {L"file:///C:/windows/win.ini", false, true, false, false},
      {L"https://velmar.ai/download", true, true, false, true},
      {L"https://velmar.ai/download", true, false, false, false},
      {std::wstring(kApp) + L"/index.html", true, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(win::to_utf8(row.uri) + (row.new_window ? " (new window)" : ""));
    {
      std::lock_guard lock(mu);
      // Cleared for each row, so every check sees only what its own navigation opened.
      opened.clear();
    }
    running.on_loop([&] {
      FakeWebView* view = running.view("main");
      if (row.new_window) {
        EXPECT_TRUE(view->page_opens_window(row.uri, row.user));  // handled: no window opens
      } else {
        // page_navigates tells whether the navigation goes on in the window.
        EXPECT_EQ(view->page_navigates(row.uri, row.user), row.stays);
      }
    });
    std::lock_guard lock(mu);
    // Checked as soon as on_loop returns, so the address must be handed to the opener while the
    // navigation event is being handled.
    EXPECT_EQ(opened, row.opened ? std::vector<std::string>{win::to_utf8(row.uri)}
                                 : std::vector<std::string>{});
  }
}

TEST_F(WebView2Backend, EachChannelMessageGetsOneAnswerWithItsNumber) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  FakeWebView* view = nullptr;
  running.on_loop([&] {
    view = running.view("main");
    // Channel messages are "id:json"; id 7 gets an answer.
    view->page_posts(std::wstring(kApp) + L"/index.html",
                     LR"(7:{"cmd":"platform_name","args":{}})");
    // Neither of these has a number before the colon, so the test expects no answer for them.
    view->page_posts(std::wstring(kApp) + L"/index.html", L"not the channel's form");
    view->page_posts(std::wstring(kApp) + L"/index.html", L":no number");
  });
  // The answer travels through the loop: a query after it finds it there.
  running.on_loop([&] {
    // Exactly one answer, carrying number 7.
    ASSERT_EQ(view->posted.size(), 1u);
    EXPECT_THAT(view->posted[0], ::testing::StartsWith(L"7:{"));
  });
}

TEST(WebView2Channel, AMessageIsReadFromItsJsonFormWithItsIdAndItsLength) {
  struct Row {
    std::wstring json;
    std::optional<std::string> id;  // none: no one to answer
    std::string text;               // up to an unpaired surrogate
    size_t units = 0;               // as the page counts them
  };
  // Each input is the message as a JSON string literal; the id is what stands before the first
  // colon and must be digits only, and the text is what follows it, escapes decoded.
  const std::vector<Row> rows = {
      {LR"("7:{\"cmd\":\"x\"}")", "7", R"({"cmd":"x"})", 11},
      // The string form would end at the NUL.
      {LR"("12:a\u0000b\"c\\\/\n")", "12", std::string("a\0b\"c\\/\n", 8), 8},
      {L"\"3:\xD83D\xDE00 \x0645\x06CC\x200C\x062E\"", "3",
       "\xF0\x9F\x98\x80 \xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE", 7},
      {LR"("5:ab\ud800cd")", "5", "ab", 5},
      {LR"("5:\uDE00")", "5", "", 1},
      {L"\"6:x\xDC00\"", "6", "x", 2},
      {L"\"8:\"", "8", "", 0},
      {L"\"4:", std::nullopt, "", 0},  // cut short
      {LR"("4:\x")", std::nullopt, "", 0},
      {LR"("4:\u12")", std::nullopt, "", 0},
      {LR"({"cmd":"x"})", std::nullopt, "", 0},
      {LR"(":x")", std::nullopt, "", 0},
      {LR"("x7:")", std::nullopt, "", 0},
      {LR"("77")", std::nullopt, "", 0},
      {L"", std::nullopt, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(win::to_utf8(row.json));
    // units let the caller check a message's length against what the page says it sent.
    const auto got = shell::windows::read_channel_message(row.json);
    ASSERT_EQ(got.has_value(), row.id.has_value());
    if (!got) continue;
    EXPECT_EQ(got->id, *row.id);
    EXPECT_EQ(got->text, row.text);
    EXPECT_EQ(got->units, row.units);
  }
}

// The program's configuration and grants with a dispatcher that records who called what
// and answers with the command's name, at once or from a thread of its own.
class BridgeCalls {
 public:
  struct Seen {
    std::string command, label;
    JsonIn args;
  };
  shell::Dispatcher dispatcher() {
    return [this](shell::App&, shell::InvokeCall& call) {
      // A payload that is not JSON is recorded as an empty JsonIn.
      const auto* args = std::get_if<JsonIn>(&call.payload);
      {
        std::lock_guard lock(mu_);
        // The label is empty when the call comes without a window.
        seen_.push_back(
            {call.command, call.window ? call.window->label() : "", args ? *args : JsonIn()});
      }
      if (call.command == "save_download") {  // answered from a task
        // The responder moves into its own jthread, so this answer reaches the backend from
        // another thread after the dispatcher has returned.
        threads_.emplace_back([responder = std::move(call.responder),
                               name = call.command]() mutable { responder.resolve(Json(name)); });
      } else {
        call.responder.resolve(Json(call.command));
      }
      // true: the dispatcher has taken the call and will answer it.
      return true;
    };
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Each jthread joins when BridgeCalls is destroyed; the tests declare BridgeCalls before
  // RunningApp, so the backend goes first.
  std::vector<std::jthread> threads_;  // the loop thread's alone
};

// "index.html" becomes kApp + "/index.html".
std::wstring app_page(std::string_view page) {
  return std::wstring(kApp) + L"/" + win::to_wide(page);
}

std::wstring call_message(int id, std::string_view command, std::string_view args = "{}") {
  // The doubled braces are literal for fmt: (1, "key_get") gives 1:{"cmd":"key_get","args":{}}.
  return win::to_wide(fmt::format(R"({}:{{"cmd":"{}","args":{}}})", id, command, args));
}

// The answer the page should get: the id, a colon, then {"ok":value} or {"err":text}; (7,
// Json("x")) gives 7:{"ok":"x"}.
std::wstring answer_of(int id, const shell::Result<Json>& r) {
  Json envelope = Json::object();
  if (r) {
    envelope["ok"] = *r;
  } else {
    envelope["err"] = r.error();
  }
  return std::to_wstring(id) + L":" + win::to_wide(envelope.dump());
}

// Waits until `view` holds `count` answers; posted is read on the loop thread only.
std::vector<std::wstring> answers(RunningApp& running, std::string_view label, size_t count) {
  std::vector<std::wstring> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    running.on_loop([&] { got = running.view(label)->posted; });
    if (got.size() >= count) break;
    std::this_thread::yield();
  }
  return got;
}

TEST_F(WebView2Backend, APageCallReachesTheDispatcherFromItsWindowAndTheAppOriginOnly) {
  BridgeCalls calls;
  RunningApp running(program_start(), {}, calls.dispatcher());
  ASSERT_TRUE(running.built()) << running.built().error();
  struct Row {
    std::string label;
    std::wstring source;
    std::string command;
    bool dispatched;
  };
  // Each command is allowed in one window only, and any source other than the https app origin is
  // refused, even the same host over http.
  const std::vector<Row> rows = {
      {"main", app_page("index.html"), "key_get", true},
      {"agent", app_page("agent.html"), "report", true},
      {"main", app_page("index.html"), "report", false},    // the agent's command
      {"agent", app_page("agent.html"), "key_get", false},  // the main window's
      {"main", L"https://example.com/index.html", "key_get", false},
      {"main", L"https://app.localhost.example.com/", "key_get", false},
      {"main", L"http://app.localhost/index.html", "key_get", false},
  };
  int id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label + " " + win::to_utf8(row.source) + " " + row.command);
    // Ids run from 1 to 7, so each answer can be matched to its row.
    ++id;
    // Counted first, so the test can tell that a refused call never reached the dispatcher.
    const size_t before = calls.seen().size();
    running.on_loop(
        [&] { running.view(row.label)->page_posts(row.source, call_message(id, row.command)); });
    const auto got = answers(running, row.label, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(
        got.back(),
        answer_of(id, row.dispatched ? shell::Result<Json>(Json(row.command))
                                     : std::unexpected(shell::not_allowed_text(row.command))));
    const auto seen = calls.seen();
    ASSERT_EQ(seen.size(), before + (row.dispatched ? 1 : 0));
    if (row.dispatched) {
      EXPECT_EQ(seen.back().command, row.command);
      EXPECT_EQ(seen.back().label, row.label);
    }
    // Cleared so the next row's answers(…, 1) cannot pick up this row's answer.
    running.on_loop([&] { running.view(row.label)->posted.clear(); });
  }
}

TEST_F(WebView2Backend, EveryCallGetsOneAnswerAndTextsArriveAsSent) {
  BridgeCalls calls;
  RunningApp running(program_start(), {}, calls.dispatcher());
  ASSERT_TRUE(running.built()) << running.built().error();
  const std::wstring page = app_page("index.html");
  // Nine bytes, with a NUL and multi-byte UTF-8, to check the text arrives unchanged.
  const std::string long_text("a\0b\xD9\x85\xF0\x9F\x98\x80", 9);
  // 200 nested arrays inside args; the test expects the answer too_deep_text.
  std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Row {
    std::wstring message;
    std::optional<shell::Result<Json>> answer;  // none: any one answer
  };
  const std::vector<Row> rows = {
      {call_message(1, "key_get"), Json("key_get")},
      {call_message(2, "save_download"), Json("save_download")},
      {call_message(11, "remember_front"),
       std::unexpected(shell::not_allowed_text("remember_front"))},
      {call_message(3, "key_clear"), Json("key_clear")},
      {L"4:not a call", std::nullopt},
      {L"5:{\"cmd\":\"key_get\",\"args\":{}}\xD800", std::unexpected(shell::unreadable_text())},
      {win::to_wide("6:{\"call\":9,\"seq\":0,\"end\":true,\"of\":4}\n") + win::to_wide(long_text),
       Json(nullptr)},
      {LR"(7:{"call":9,"parts":1,"cmd":"key_set","args":{},"long":["key"]})", Json("key_set")},
      {call_message(8, "key_get", deep), std::unexpected(too_deep_text())},
      {call_message(10, "key_get", "[1,"), std::nullopt},
  };
  running.on_loop([&] {
    // Every row is posted from one loop job, so the answers to calls answered at once arrive in
    // the same round as the one answered from a thread.
    for (const auto& row : rows) running.view("main")->page_posts(page, row.message);
  });
  // Called only to wait; its result is not used.
  answers(running, "main", rows.size());
  // Nothing more comes after a further round through the loop.
  std::vector<std::wstring> got;
  running.on_loop([&] { got = running.view("main")->posted; });
  ASSERT_EQ(got.size(), rows.size());
  for (const auto& row : rows) {
    // The id prefix keeps its colon, so "1:" never matches an answer that starts "11:".
    const std::wstring id = row.message.substr(0, row.message.find(L':') + 1);
    SCOPED_TRACE(win::to_utf8(id));
    std::vector<std::wstring> mine;
    std::copy_if(got.begin(), got.end(), std::back_inserter(mine),
                 [&](const std::wstring& a) { return a.starts_with(id); });
    ASSERT_EQ(mine.size(), 1u);
    if (row.answer) {
      EXPECT_EQ(mine[0], answer_of(std::stoi(id), *row.answer));
    }
  }
  // The long text arrived whole, NUL included.
  const auto seen = calls.seen();
  auto set =
      std::find_if(seen.begin(), seen.end(), [](const auto& c) { return c.command == "key_set"; });
  ASSERT_NE(set, seen.end());
  EXPECT_EQ(set->args.value("key", ""), long_text);
}

TEST_F(WebView2Backend, AnEventReachesTheWindowsItIsAddressedTo) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  const std::map<std::string, std::wstring> pages = {{"main", app_page("index.html")},
                                                     {"agent", app_page("agent.html")}};
  // Each page listens for "task"; the main page for "other" as well.
  std::map<std::string, std::vector<uint64_t>> ids;
  running.on_loop([&] {
    for (const auto& [label, page] : pages) {
      running.view(label)->page_posts(
          page, call_message(1, "plugin:event|listen", R"({"event":"task"})"));
    }
    running.view("main")->page_posts(
        pages.at("main"), call_message(2, "plugin:event|listen", R"({"event":"other"})"));
  });
  for (const auto& [label, page] : pages) {
    for (const auto& answer : answers(running, label, label == "main" ? 2 : 1)) {
      // The envelope follows the first colon, and its "ok" field holds the listener id.
      auto envelope = JsonIn::parse(win::to_utf8(answer.substr(answer.find(L':') + 1)));
      ASSERT_TRUE(envelope.contains("ok")) << envelope.dump();
      ids[label].push_back(envelope["ok"].get<uint64_t>());
    }
  }
  std::mutex mu;
  std::vector<std::string> heard;
  // A listener of the program's own; the test expects it to hear only app-wide emits, not emit_to.
  running.app().listen("task", [&](const std::string& payload) {
    std::lock_guard lock(mu);
    heard.push_back(payload);
  });
  auto delivered = [&](std::string_view label) {
    std::vector<std::wstring> out;
    running.on_loop([&] { out = running.view(label)->executed; });
    return out;
  };
  // The part of the script run in the page that names the listener, event and payload, such as
  // [5],"task",{"n":1}.
  auto delivery = [](uint64_t id, std::string_view event, std::string_view payload) {
    return ::testing::HasSubstr(win::to_wide(fmt::format("[{}],\"{}\",{}", id, event, payload)));
  };

  ASSERT_TRUE(running.app().emit_to("agent", "task", Json{{"n", 1}}));
  EXPECT_THAT(delivered("agent"),
              ::testing::ElementsAre(delivery(ids["agent"][0], "task", R"({"n":1})")));
  EXPECT_THAT(delivered("main"), ::testing::IsEmpty());
  // Only main listens for "other", so agent's count stays at 1.
  ASSERT_TRUE(running.app().emit("other", Json(2)));
  EXPECT_THAT(delivered("main"), ::testing::ElementsAre(delivery(ids["main"][1], "other", "2")));
  EXPECT_THAT(delivered("agent"), ::testing::SizeIs(1));
  ASSERT_TRUE(running.app().emit("task", Json("t")));
  // The wildcard stands for the earlier delivery, and the new one goes to the "task" listener.
  EXPECT_THAT(delivered("main"),
              ::testing::ElementsAre(::testing::_, delivery(ids["main"][0], "task", "\"t\"")));
  EXPECT_THAT(delivered("agent"),
              ::testing::ElementsAre(::testing::_, delivery(ids["agent"][0], "task", "\"t\"")));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(heard, ::testing::ElementsAre("\"t\""));  // app-wide events only
  }
  // An event name with a space is refused.
  EXPECT_FALSE(running.app().emit("no spaces", Json(nullptr)));

  // A new document in the agent window starts without listeners.
  running.on_loop([&] { running.view("agent")->Navigate(pages.at("agent").c_str()); });
  running.settle();
  ASSERT_TRUE(running.app().emit("task", Json(3)));
  // Agent's new document has no listeners, so it stays at 2 while main goes on to 3.
  EXPECT_THAT(delivered("agent"), ::testing::SizeIs(2));
  EXPECT_THAT(delivered("main"), ::testing::SizeIs(3));
}

TEST_F(WebView2Backend, OnlyTheEndOfTheMainFramesRendererLoadsThePageAgainAndSaysSo) {
  struct Row {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    const char* name;
    bool reloads;
  };
  // The test expects only an exit of the main frame's renderer to load the page again and report
  // page_reloaded.
  const std::vector<Row> rows = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, "unresponsive", false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, "a frame's renderer", false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, "the renderer", true},
  };
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  std::vector<shell::WindowEvent> events;  // on the loop thread only
  running.app().find_window("agent")->on_window_event(
      [&](shell::WindowEvent e) { events.push_back(e); });
  const std::wstring page = std::wstring(kApp) + L"/agent.html";
  // The first load at start counts as one.
  size_t loads = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    running.on_loop([&] {
      events.clear();
      running.view("agent")->process_fails(row.kind);
    });
    // Lets any reload the failure queued run before the checks.
    running.settle();
    if (row.reloads) ++loads;
    running.on_loop([&] {
      EXPECT_EQ(running.view("agent")->navigated, std::vector<std::wstring>(loads, page));
      EXPECT_EQ(std::count(events.begin(), events.end(), shell::WindowEvent::page_reloaded),
                row.reloads ? 1 : 0);
    });
  }
}

TEST_F(WebView2Backend, EveryNewDocumentAfterTheFirstIsAReloadTheProgramHearsOf) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  std::vector<shell::WindowEvent> events;  // on the loop thread only
  running.app().find_window("agent")->on_window_event(
      [&](shell::WindowEvent e) { events.push_back(e); });
  // As the engine's own reload (a key or a menu) would start it.
  running.on_loop(
      [&] { running.view("agent")->Navigate((std::wstring(kApp) + L"/agent.html").c_str()); });
  running.settle();
  running.on_loop(
      [&] { EXPECT_THAT(events, ::testing::ElementsAre(shell::WindowEvent::page_reloaded)); });
}

TEST_F(WebView2Backend, TheEnginesKeysMenusAndZoomAreOffAndThePagesOwnChannelOn) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  // Every setting the backend changes, with the value it must have.
  const std::map<std::string, bool> expected = {
      {"AreBrowserAcceleratorKeysEnabled", false},
      {"AreDefaultContextMenusEnabled", false},
      {"AreDevToolsEnabled", false},
      {"AreHostObjectsAllowed", false},
      {"IsStatusBarEnabled", false},
      {"IsWebMessageEnabled", true},
      {"IsZoomControlEnabled", false},
  };
  running.on_loop([&] {
    for (const char* label : {"main", "agent"}) {
      SCOPED_TRACE(label);
      EXPECT_EQ(*running.view(label)->settings, expected);
    }
  });
}

TEST_F(WebView2Backend, AFailureOfTheWebViewsSetUpIsSaidAndTheWindowGetsNoPage) {
  // Its hex form 0x80010108 must appear in each reported error.
  constexpr HRESULT kTold = RPC_E_DISCONNECTED;
  const std::vector<std::string> methods = {"get_Settings",
                                            "put_AreDevToolsEnabled",
                                            "put_AreBrowserAcceleratorKeysEnabled",
                                            "put_IsVisible",
                                            "AddWebResourceRequestedFilter",
                                            "add_WebResourceRequested",
                                            "add_NavigationStarting",
                                            "add_NewWindowRequested",
                                            "add_ContentLoading",
                                            "add_WebMessageReceived",
                                            "add_ProcessFailed",
                                            "AddScriptToExecuteOnDocumentCreated",
                                            "Navigate"};
  // A fresh backend for each method, failing just that one call on its web views.
  for (const auto& method : methods) {
    SCOPED_TRACE(method);
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> failed;
    WebView2AppOptions options;
    options.window_failed = [&](const std::string& label, const std::string& error) {
      std::lock_guard lock(mu);
      failed.emplace_back(label, error);
    };
    RunningApp running(
        program_start(), std::move(options), {}, [&](FakeEnvironment& e) { e.fail(method, kTold); },
        false);
    // The environment itself is fine, so building the windows is reported as a success.
    ASSERT_TRUE(running.built()) << running.built().error();
    // Both windows fail, each closes, and nothing of them is left.
    EXPECT_TRUE(running.wait_until([&] { return running.app().windows().empty(); }));
    std::lock_guard lock(mu);
    // Two failures, one for main and one for agent.
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& [label, error] : failed) {
      // The error begins with the failing method's name.
      EXPECT_THAT(error, ::testing::StartsWith(method + ": "));
      EXPECT_THAT(error, ::testing::HasSubstr("0x80010108"));
    }
  }
}

TEST_F(WebView2Backend, AFailureToMakeTheEnvironmentNamesItsHresult) {
  // A loop thread that is in the multithreaded apartment already.
  std::string error;
  std::thread([&] {
    // The loop thread's COM apartment is already multithreaded before the backend starts.
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
      win::ComRef<FakeEnvironment> environment;
      *environment.put() = new FakeEnvironment;
      // The backend here runs on this test's own thread rather than through RunningApp.
      WebView2App app(program_start(), {}, wintest::fake_factory(environment.get()));
      auto started = app.start_environment([](shell::Result<void>) {});
      ASSERT_FALSE(started);
      error = started.error();
    }
    CoUninitialize();
  }).join();
  // The error names the HRESULT and is not the missing-runtime message.
  EXPECT_THAT(error, ::testing::HasSubstr("0x80010106"));  // RPC_E_CHANGED_MODE
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("no WebView2 runtime")));
}

TEST_F(WebView2Backend, AWindowGivesTheFocusToItsPageWhenItGetsIt) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  const HWND main = running.hwnd("main");
  size_t moves = 0;
  running.on_loop([&] {
    auto* controller = running.controller("main");
    // Made with the focus: its page has it from the start.
    EXPECT_THAT(controller->focus_moves,
                ::testing::Contains(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
    // Counted now so the wait below can spot a new focus move.
    moves = controller->focus_moves.size();
    EXPECT_TRUE(running.controller("agent")->focus_moves.empty());
  });
  // The window itself gets the focus, as the system gives it on an activation: the keys
  // go on to the page. (Under Wine another process's window cannot be made to take the
  // foreground from a test reliably, so the focus is given as activation gives it.)
  running.on_loop([&] {
    // Clearing the focus first makes the next SetFocus a real change, even if main already had it.
    SetFocus(nullptr);
    SetFocus(main);
  });
  EXPECT_TRUE(running.wait_until([&] {
    auto* controller = running.controller("main");
    // The page has the keys once the controller recorded a new move and its child window holds the
    // Win32 focus.
    return controller->focus_moves.size() > moves && GetFocus() == controller->child();
  }));
}

TEST_F(WebView2Backend, TheWebViewIsShownOnlyWhileItsWindowIs) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  auto agent = running.app().find_window("agent");
  // Read on the loop thread, where the fake controller lives.
  auto visible = [&] {
    bool v = false;
    running.on_loop([&] { v = running.controller("agent")->visible; });
    return v;
  };
  // "agent" is made hidden, and its web view with it.
  EXPECT_FALSE(visible());
  struct Step {
    const char* name;
    std::function<shell::Result<void>()> run;
    bool shown;
  };
  // Minimized counts as not shown for the web view, and unminimizing shows it again.
  const std::vector<Step> steps = {
      {"show", [&] { return agent->show(); }, true},
      {"minimize", [&] { return agent->minimize(); }, false},
      {"unminimize", [&] { return agent->unminimize(); }, true},
      {"hide", [&] { return agent->hide(); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.run());
    // Used as a barrier: a query runs after the setters posted before it.
    ASSERT_TRUE(agent->is_visible());  // the step has been taken when the query answers
    EXPECT_EQ(visible(), step.shown);
  }
}

TEST_F(WebView2Backend, TheWebViewHearsOfEveryMoveOfItsWindow) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  auto main = running.app().find_window("main");
  int before = 0;
  // How many position changes the controller had heard of before the move.
  running.on_loop([&] { before = running.controller("main")->position_notices; });
  ASSERT_TRUE(main->set_position(LogicalPosition{70, 90}));
  // Waits behind the setter, so the move has been made before the count is read.
  ASSERT_TRUE(main->outer_position());
  running.on_loop([&] { EXPECT_GT(running.controller("main")->position_notices, before); });
}

TEST_F(WebView2Backend, TheBarsAreNeverTheForegroundWindow) {
  wintest::TestWindow front({.title = L"front", .x = 500, .y = 300, .width = 200, .height = 120});
  // The test window takes the foreground first, and the bars must leave it there.
  ASSERT_TRUE(front.bring_forward());
  RunningApp running(start_with({}));
  ASSERT_TRUE(running.built()) << running.built().error();
  const HWND foreground = GetForegroundWindow();
  for (int i = 0; i < 4; ++i) {
    // Four bars, 40 logical px apart, made at run time rather than at the start.
    auto bar = running.app().create_window(
        bar_config(fmt::format("frame-{}", i), 10.0 + i * 40, 10, 30, 20));
    ASSERT_TRUE(bar) << bar.error();
  }
  ASSERT_TRUE(running.pages_loaded());
  // Work the web views queued has run before the foreground is read.
  running.settle();
  for (int i = 0; i < 4; ++i) {
    const HWND bar = running.hwnd(fmt::format("frame-{}", i));
    // Each bar has the no-activate extended style.
    EXPECT_EQ(GetWindowLongPtrW(bar, GWL_EXSTYLE) & WS_EX_NOACTIVATE, WS_EX_NOACTIVATE);
  }
  EXPECT_EQ(GetForegroundWindow(), foreground);
}

TEST_F(WebView2Backend, AfterTheBrowsersEndEveryWindowGetsANewWebViewAndItsPage) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  // Shared so the handler can still add events if it outlives the test body.
  auto events = std::make_shared<std::vector<shell::WindowEvent>>();  // loop thread only
  running.app().find_window("agent")->on_window_event(
      [events](shell::WindowEvent e) { events->push_back(e); });
  running.on_loop([&] { running.environment().browser_exits(); });
  // A browser exit makes the backend ask for a second environment.
  ASSERT_TRUE(running.wait_until([&] { return running.environments_made() == 2; }));
  ASSERT_TRUE(running.pages_loaded());
  running.on_loop([&] {
    for (const char* label : {"main", "agent"}) {
      SCOPED_TRACE(label);
      FakeWebView* view = running.view(label);
      ASSERT_NE(view, nullptr);
      // One navigation each in the new environment, and the view has not been closed.
      EXPECT_EQ(view->navigated.size(), 1u);
      EXPECT_FALSE(view->closed());
    }
    // A task in hand ends as with an ended renderer.
    EXPECT_THAT(*events, ::testing::ElementsAre(shell::WindowEvent::page_reloaded));
  });
  // The new web views answer the page.
  running.on_loop([&] {
    // A channel call on the new view must still get an answer.
    running.view("main")->page_posts(std::wstring(kApp) + L"/index.html",
                                     LR"(3:{"cmd":"platform_name","args":{}})");
  });
  EXPECT_THAT(answers(running, "main", 1), ::testing::ElementsAre(::testing::StartsWith(L"3:")));
}

TEST_F(WebView2Backend, WhenTheBrowserCannotBeMadeAgainEveryWindowEndsWithTheError) {
  std::mutex mu;
  std::vector<std::string> failed;
  WebView2AppOptions options;
  options.window_failed = [&](const std::string& label, const std::string& error) {
    std::lock_guard lock(mu);
    failed.push_back(label + ": " + error);
  };
  RunningApp running(program_start(), std::move(options));
  ASSERT_TRUE(running.built()) << running.built().error();
  // The environment asked for after the exit is refused with RPC_E_DISCONNECTED.
  running.refuse_next(RPC_E_DISCONNECTED);
  running.on_loop([&] { running.environment().browser_exits(); });
  // With no browser to be had, both windows fail and close.
  EXPECT_TRUE(running.wait_until([&] { return running.app().windows().empty(); }));
  std::lock_guard lock(mu);
  EXPECT_THAT(failed, ::testing::UnorderedElementsAre(::testing::StartsWith("main: "),
                                                      ::testing::StartsWith("agent: ")));
  // Each error carries the refused HRESULT's hex form.
  EXPECT_THAT(failed, ::testing::Each(::testing::HasSubstr("0x80010108")));
}

TEST_F(WebView2Backend, BeforeARelaunchEveryWebViewIsClosedAndTheBrowserHasEnded) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  bool ended = false;
  running.on_loop([&] {
    // Called on the loop thread; true once the browser has ended within 30 s.
    ended = running.app().close_views_and_wait(std::chrono::seconds(30));
    for (const char* label : {"main", "agent"}) {
      // The controllers of both windows are closed.
      EXPECT_TRUE(running.controller(label)->closed) << label;
    }
  });
  EXPECT_TRUE(ended);
}

TEST_F(WebView2Backend, AWindowMoveStartsOnlyAfterThePagesCallIsAnswered) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  RECT r{};
  // Main's screen rectangle; the button is pressed at its centre.
  ASSERT_TRUE(GetWindowRect(running.hwnd("main"), &r));
  auto input = make_sendinput_input()->open();
  ASSERT_TRUE(input) << input.error();
  // The person holds the button down on the page's drag region.
  ASSERT_TRUE((*input)->move_to((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  ASSERT_TRUE((*input)->button(MouseButton::left, KeyMotion::press));
  // `answered` is set once the call returns and `ran` if queued loop work ran inside it; either
  // one lets the releaser let go.
  std::atomic<bool> answered = false, ran = false;
  // Lets go once the call was answered, or once the message loop ran inside it (the old
  // way), which the move loop would otherwise hold until the button is up.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && !ran && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    auto own = make_sendinput_input()->open();
    // Released through its own input on the releaser's thread, so the button comes up whichever
    // way the wait ended.
    if (own) (void)(*own)->button(MouseButton::left, KeyMotion::release);
  });
  bool reentered = true;
  running.on_loop([&] {
    auto& rules = running.environment().rules();
    // Cleared so the flag shows only what the drag call did.
    rules.reentered = false;
    rules.later([&] { ran = true; });  // work a nested message loop would run
    running.view("main")->page_posts(app_page("index.html"),
                                     call_message(1, "plugin:window|start_dragging"));
    // Read right after the call, before any later loop work can change it.
    reentered = rules.reentered;
    answered = true;
  });
  releaser.join();
  EXPECT_FALSE(reentered);
  // A start_dragging call is answered with null.
  EXPECT_THAT(answers(running, "main", 1), ::testing::ElementsAre(answer_of(1, Json(nullptr))));
}

TEST(WebView2Placement, ALogicalPointTakesTheFactorOfTheMonitorItFallsOn) {
  using shell::Monitor;
  // A primary at 1.0 and a second monitor to its right at 1.5, whose logical rectangles
  // overlap; a third at 1.25 below with a gap beside it.
  const std::vector<Monitor> monitors = {
      {"primary", {0, 0}, {1920, 1080}, 1.0},
      {"second", {1920, 0}, {2880, 1620}, 1.5},
      {"third", {0, 1080}, {1920, 1080}, 1.25},
  };
  // A second monitor whose physical origin is (1920, 0) at 1.5 has its logical origin at 1920 /
  // 1.5 = 1280; a point maps as that physical origin plus the logical offset times the factor.
  struct Row {
    LogicalPosition point;
    PhysicalPosition expected;
  };
  const std::vector<Row> rows = {
      {{100, 100}, {100, 100}},
      {{1280, 0}, {1920, 0}},        // the second's origin, inside the primary's as well
      {{1280, 1076}, {1920, 1614}},  // its bottom bar
      {{3196, 0}, {4794, 0}},        // its right bar
      {{1000, 864}, {1250, 1080}},   // the third's origin is (0, 864)
      {{5000, 5000}, {5000, 5000}},  // off every monitor: the primary's factor
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{},{}", row.point.x, row.point.y));
    // Where logical rectangles overlap, the test expects the second monitor to be chosen, as the
    // (1280, 0) row shows.
    EXPECT_EQ(shell::windows::physical_point(row.point, monitors), row.expected);
  }
}

TEST_F(WebView2Backend, TheCloseRequestOfMainEndsTheProgramWithZero) {
  RunningApp running(program_start());
  ASSERT_TRUE(running.built()) << running.built().error();
  auto main = running.app().find_window("main");
  ASSERT_TRUE(main);
  // Main's window events go to the program's own handler, which is what ends the program.
  main->on_window_event([&](shell::WindowEvent e) { on_main_window_event(running.app(), e); });
  // Posted as the system posts a close request, not sent directly.
  ASSERT_TRUE(PostMessageW(running.hwnd("main"), WM_CLOSE, 0, 0));
  // The loop ends by itself with code 0.
  EXPECT_EQ(running.ended(), 0);
}

}  // namespace
}  // namespace velmar
