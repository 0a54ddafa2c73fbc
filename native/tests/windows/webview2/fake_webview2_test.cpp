// The test web view keeps WebView2's documented contract, so that the backend's tests
// catch what the runtime would refuse: the apartment and the thread of its calls, the
// completions that come later from the message loop, the scripts a document gets, the
// process failures, the closed state after the browser's exit, the child window and what
// the controller is told, and a failure of any method on request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/windows/win_handles.hpp"
#include "shell/windows/webview2_com.hpp"
#include "windows/webview2/fake_webview2.hpp"

namespace velmar {
namespace {

using shell::windows::make_handler;
using win::ComRef;
using wintest::FakeController;
using wintest::FakeEnvironment;
using wintest::FakeWebView;
using wintest::kClosedState;

using EnvironmentDone = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using ControllerDone = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
using ScriptAdded = ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
using ScriptRun = ICoreWebView2ExecuteScriptCompletedHandler;

// Adapts a callback to the environment's completion handler: only the HRESULT is passed on, the
// environment pointer is ignored because the caller already holds the FakeEnvironment, and S_OK is
// always answered so the handler itself never reports a failure.
ComRef<EnvironmentDone> environment_done(std::function<void(HRESULT)> fn) {
  return make_handler<EnvironmentDone,
                      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [fn](HRESULT hr, ICoreWebView2Environment*) -> HRESULT {
        fn(hr);
        return S_OK;
      });
}

// Runs this thread's messages until `done` holds; false when it did not within 20 s.
bool pump_until(const std::function<bool()>& done) {
  // The deadline is checked once per round, so a round that began just before it may still wait up
  // to 50 ms more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // With no handles this waits until any message arrives or 50 ms pass, so the loop neither
    // spins nor sleeps through a posted completion.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    // A null window takes every message of this thread, including those of the message-only window
    // through which FakeRules runs its queued work; draining them all means one round can run
    // several queued jobs.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Also true at once when `done` already holds on entry, without pumping.
  return true;
}

// Deleter for Window, so each test's windows are destroyed when they go out of scope.
struct WindowDestroy {
  void operator()(HWND hwnd) const { DestroyWindow(hwnd); }
};
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroy>;

// A visible 300×200 top-level window; `ex_style` lets a test pass WS_EX_NOACTIVATE. A failed
// creation yields an empty Window, which is not checked here.
Window top_level(DWORD ex_style = 0) {
  return Window(CreateWindowExW(ex_style, L"STATIC", L"fake web view host",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 30, 300, 200, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr));
}

// An environment started on this thread, in an apartment of its own, with one controller
// for a top-level window.
class FakeWebView2 : public ::testing::Test {
 protected:
  // The apartment must be in place before start(), which refuses anything but an STA; start()
  // binds the environment to this thread, and its completion comes only from the message loop,
  // hence the pump.
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(apartment_.result());
    *environment_.put() = new FakeEnvironment;
    bool ready = false;
    ASSERT_HRESULT_SUCCEEDED(environment_->start(environment_done([&](HRESULT hr) {
                                                   EXPECT_HRESULT_SUCCEEDED(hr);
                                                   ready = true;
                                                 }).get()));
    ASSERT_TRUE(pump_until([&] { return ready; }));
  }

  // A controller for `parent`, once its completion has come.
  FakeController* make_controller(HWND parent) {
    // Stays null if the completion failed or never came within 20 s; every caller asserts on it.
    FakeController* made = nullptr;
    auto done =
        make_handler<ControllerDone, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [&](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
              EXPECT_HRESULT_SUCCEEDED(hr);
              // The cast holds because this environment makes only FakeControllers; the pointer is
              // borrowed, its reference kept by the environment's controller list.
              made = static_cast<FakeController*>(c);
              return S_OK;
            });
    // Returns before the controller exists; `made` is set only once the pump runs the completion.
    EXPECT_HRESULT_SUCCEEDED(environment_->CreateCoreWebView2Controller(parent, done.get()));
    EXPECT_TRUE(pump_until([&] { return made != nullptr; }));
    return made;
  }

  // Declared first, so it is built before the environment and the window and torn down after both:
  // the environment is released while COM is still initialised.
  win::StaApartment apartment_;
  ComRef<FakeEnvironment> environment_;
  Window parent_ = top_level();
};

TEST(FakeWebView2Apartment, AnEnvironmentIsMadeOnlyInASingleThreadedApartment) {
  // One apartment state per row, with the answer start() must give in it.
  struct Row {
    const char* name;
    std::optional<DWORD> init;  // none: COM not initialised
    HRESULT expected;
  };
  // No COM gives CO_E_NOTINITIALIZED, a multithreaded apartment gives RPC_E_CHANGED_MODE, and only
  // an STA succeeds.
  const std::vector<Row> rows = {
      {"no COM", std::nullopt, CO_E_NOTINITIALIZED},
      {"multithreaded", COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
      {"single-threaded", COINIT_APARTMENTTHREADED, S_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs on a new thread so its apartment starts uninitialised; join() ends the row
    // before the next, which also keeps the by-reference capture of `row` valid.
    std::thread([&] {
      if (row.init) {
        // An ASSERT here returns only from the thread's lambda, skipping the rest of that row.
        ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, *row.init));
      }
      {
        // Inner scope: the environment is released before CoUninitialize below.
        ComRef<FakeEnvironment> environment;
        *environment.put() = new FakeEnvironment;
        int calls = 0;
        EXPECT_EQ(environment->start(environment_done([&](HRESULT) { ++calls; }).get()),
                  row.expected);
        // Never inside the call; from the message loop when it was accepted.
        EXPECT_EQ(calls, 0);
        // Only an accepted start has a completion to wait for; the refused rows check just that
        // nothing ran inside the call.
        if (SUCCEEDED(row.expected)) {
          EXPECT_TRUE(pump_until([&] { return calls == 1; }));
          EXPECT_EQ(environment->started_on, GetCurrentThreadId());
        }
      }
      // Balances CoInitializeEx only for the rows that called it.
      if (row.init) CoUninitialize();
    }).join();
  }
}

TEST_F(FakeWebView2, ACallFromAnotherThreadThanTheEnvironmentsIsRefused) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  std::vector<HRESULT> got;
  // The new thread never initialises COM; the thread check comes before anything else, so even the
  // null handler of the first call is never looked at.
  std::thread([&] {
    got.push_back(environment_->CreateCoreWebView2Controller(parent_.get(), nullptr));
    got.push_back(controller->put_IsVisible(TRUE));
    got.push_back(view->Navigate(L"https://app.localhost/index.html"));
    got.push_back(view->AddScriptToExecuteOnDocumentCreated(L"1", nullptr));
  }).join();
  // All four calls are refused alike, and the next two checks show that none of them left a trace.
  EXPECT_THAT(got, ::testing::Each(RPC_E_WRONG_THREAD));
  EXPECT_THAT(view->navigated, ::testing::IsEmpty());
  EXPECT_FALSE(controller->visible);
}

TEST_F(FakeWebView2, EveryCompletionRunsLaterFromTheMessageLoop) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  struct Row {
    const char* name;
    std::function<HRESULT(int& calls)> call;
  };
  // The counter is a generic lambda, so one of it fits the three handler types whose Invoke
  // signatures differ; it refers to the row's own `calls`.
  auto count = [](int& calls) {
    return [&calls](auto...) -> HRESULT {
      ++calls;
      return S_OK;
    };
  };
  const std::vector<Row> rows = {
      {"controller",
       [&](int& calls) {
         return environment_->CreateCoreWebView2Controller(
             parent_.get(),
             make_handler<ControllerDone,
                          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                 count(calls))
                 .get());
       }},
      {"added script",
       [&](int& calls) {
         return view->AddScriptToExecuteOnDocumentCreated(
             L"window.x = 1",
             make_handler<ScriptAdded,
                          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                 count(calls))
                 .get());
       }},
      {"script run",
       [&](int& calls) {
         return view->ExecuteScript(
             L"1",
             make_handler<ScriptRun, IID_ICoreWebView2ExecuteScriptCompletedHandler>(count(calls))
                 .get());
       }},
  };
  // For each row: the call succeeds, nothing has run right after it, and exactly one completion
  // arrives from the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    ASSERT_HRESULT_SUCCEEDED(row.call(calls));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(pump_until([&] { return calls == 1; }));
  }
}

TEST_F(FakeWebView2, ADocumentGetsOnlyTheScriptsWhoseAdditionHadCompleted) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  bool added = false;
  ASSERT_HRESULT_SUCCEEDED(view->AddScriptToExecuteOnDocumentCreated(
      L"window.channel = 1",
      make_handler<ScriptAdded,
                   IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [&](HRESULT, LPCWSTR) -> HRESULT {
            added = true;
            return S_OK;
          })
          .get()));
  // Navigates while the addition's completion is still queued, so this document must get no
  // scripts.
  ASSERT_HRESULT_SUCCEEDED(view->Navigate(L"https://app.localhost/early.html"));
  ASSERT_TRUE(pump_until([&] { return added; }));
  // The scripts are taken when the navigation starts, at this call: navigation_scripts becomes
  // [{}, {"window.channel = 1"}].
  ASSERT_HRESULT_SUCCEEDED(view->Navigate(L"https://app.localhost/late.html"));
  EXPECT_THAT(
      view->navigation_scripts,
      ::testing::ElementsAre(::testing::IsEmpty(), ::testing::ElementsAre(L"window.channel = 1")));
  // Its document starts from the message loop as well.
  EXPECT_EQ(view->source, L"https://app.localhost/early.html");
  // `source` moves to the second page only when the loop starts its document.
  EXPECT_TRUE(pump_until([&] { return view->source == L"https://app.localhost/late.html"; }));
}

TEST_F(FakeWebView2, EachProcessFailureIsRaisedWithItsKindAndTheBrowsersExitClosesEverything) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> heard;
  // One token serves both registrations; the fake writes it but nothing here removes a handler.
  EventRegistrationToken token{};
  ASSERT_HRESULT_SUCCEEDED(view->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler,
                   IID_ICoreWebView2ProcessFailedEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            EXPECT_HRESULT_SUCCEEDED(args->get_ProcessFailedKind(&kind));
            heard.push_back(kind);
            return S_OK;
          })
          .get(),
      &token));
  // Empty until BrowserProcessExited runs.
  std::optional<COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND> exited;
  ASSERT_HRESULT_SUCCEEDED(environment_->add_BrowserProcessExited(
      make_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                   IID_ICoreWebView2BrowserProcessExitedEventHandler>(
          [&](ICoreWebView2Environment*,
              ICoreWebView2BrowserProcessExitedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind{};
            EXPECT_HRESULT_SUCCEEDED(args->get_BrowserProcessExitKind(&kind));
            exited = kind;
            return S_OK;
          })
          .get(),
      &token));
  const std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> renderer = {
      COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
      COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
      COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED};
  // process_fails raises the event inside the call, so `heard` is checked without pumping.
  for (auto kind : renderer) view->process_fails(kind);
  EXPECT_EQ(heard, renderer);
  // The renderer's failures leave the web view working.
  EXPECT_HRESULT_SUCCEEDED(view->Navigate(L"https://app.localhost/index.html"));

  // Kept before the exit, since the child window goes with it.
  const HWND child = controller->child();
  // ProcessFailed with BROWSER_PROCESS_EXITED is heard inside this call, unlike
  // BrowserProcessExited, which waits for the loop.
  environment_->browser_exits();
  EXPECT_EQ(heard.back(), COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  EXPECT_FALSE(IsWindow(child));
  RECT r{};
  ComRef<ICoreWebView2Settings> settings;
  // Evaluated in order after the exit; every object answers kClosedState, including Close itself
  // and a controller request whose null handler is never reached.
  const std::vector<HRESULT> after = {
      view->Navigate(L"https://app.localhost/index.html"),
      view->AddScriptToExecuteOnDocumentCreated(L"1", nullptr),
      view->ExecuteScript(L"1", nullptr),
      view->PostWebMessageAsString(L"x"),
      view->get_Settings(settings.put()),
      controller->put_IsVisible(TRUE),
      controller->put_Bounds(r),
      controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC),
      controller->NotifyParentWindowPositionChanged(),
      controller->Close(),
      environment_->CreateCoreWebView2Controller(parent_.get(), nullptr),
  };
  EXPECT_THAT(after, ::testing::Each(kClosedState));
  EXPECT_FALSE(exited);  // it follows from the message loop
  EXPECT_TRUE(pump_until([&] { return exited.has_value(); }));
  EXPECT_EQ(exited, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
}

TEST_F(FakeWebView2, TheControllerHasAChildWindowAndKeepsWhatItIsTold) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  const HWND child = controller->child();
  ASSERT_TRUE(IsWindow(child));
  EXPECT_TRUE(IsChild(parent_.get(), child));
  // A new controller's child stays hidden until put_IsVisible.
  EXPECT_FALSE(IsWindowVisible(child));  // until it is told

  ASSERT_HRESULT_SUCCEEDED(controller->put_IsVisible(TRUE));
  EXPECT_TRUE(IsWindowVisible(child));
  ASSERT_HRESULT_SUCCEEDED(controller->put_IsVisible(FALSE));
  EXPECT_FALSE(IsWindowVisible(child));
  EXPECT_THAT(controller->visibility, ::testing::ElementsAre(TRUE, FALSE));

  // The child's client area takes the bounds' size: {0, 0, 120, 80} gives right 120 and bottom 80.
  ASSERT_HRESULT_SUCCEEDED(controller->put_Bounds(RECT{0, 0, 120, 80}));
  RECT inside{};
  GetClientRect(child, &inside);
  EXPECT_EQ(inside.right, 120);
  EXPECT_EQ(inside.bottom, 80);

  // The parent is made foreground first so that moving the focus into its child can succeed.
  SetForegroundWindow(parent_.get());
  ASSERT_HRESULT_SUCCEEDED(controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
  EXPECT_THAT(controller->focus_moves,
              ::testing::ElementsAre(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
  EXPECT_EQ(GetFocus(), child);

  ASSERT_HRESULT_SUCCEEDED(controller->NotifyParentWindowPositionChanged());
  EXPECT_EQ(controller->position_notices, 1);

  ComRef<ICoreWebView2Settings> settings;
  ASSERT_HRESULT_SUCCEEDED(controller->view()->get_Settings(settings.put()));
  // The fake's settings object also answers for ICoreWebView2Settings3, which holds the
  // accelerator-key setting.
  ComRef<ICoreWebView2Settings3> settings3;
  ASSERT_HRESULT_SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                                    reinterpret_cast<void**>(settings3.put())));
  ASSERT_HRESULT_SUCCEEDED(settings->put_AreDefaultContextMenusEnabled(FALSE));
  ASSERT_HRESULT_SUCCEEDED(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE));
  // std::map keeps names sorted, so "AreBrowserAcceleratorKeysEnabled" comes first though it was
  // set second.
  EXPECT_THAT(*controller->view()->settings,
              ::testing::ElementsAre(::testing::Pair("AreBrowserAcceleratorKeysEnabled", false),
                                     ::testing::Pair("AreDefaultContextMenusEnabled", false)));
  // Starts FALSE so that a getter which wrote nothing would fail the check; a property never put
  // reads as the runtime's default.
  BOOL zoom = FALSE;
  ASSERT_HRESULT_SUCCEEDED(settings->get_IsZoomControlEnabled(&zoom));
  EXPECT_TRUE(zoom);  // the runtime's default

  // The browser process ends normally once its last web view is closed.
  std::optional<COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND> exited;
  EventRegistrationToken token{};
  ASSERT_HRESULT_SUCCEEDED(environment_->add_BrowserProcessExited(
      make_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                   IID_ICoreWebView2BrowserProcessExitedEventHandler>(
          [&](ICoreWebView2Environment*,
              ICoreWebView2BrowserProcessExitedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind{};
            args->get_BrowserProcessExitKind(&kind);
            exited = kind;
            return S_OK;
          })
          .get(),
      &token));
  // Closing the only controller leaves no open controller, so the browser process ends with NORMAL
  // from the loop, while the child window goes and the view answers kClosedState at once.
  ASSERT_HRESULT_SUCCEEDED(controller->Close());
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(controller->view()->Navigate(L"https://app.localhost/"), kClosedState);
  EXPECT_TRUE(pump_until([&] { return exited.has_value(); }));
  EXPECT_EQ(exited, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
}

TEST_F(FakeWebView2, AFirstDocumentTakesTheFocusUnlessItsWindowMayNotHaveIt) {
  // One pass with an ordinary parent, one with WS_EX_NOACTIVATE.
  for (DWORD ex : {DWORD{0}, DWORD{WS_EX_NOACTIVATE}}) {
    SCOPED_TRACE(ex ? "WS_EX_NOACTIVATE" : "focusable");
    // Another window holds the foreground and focus first, so any focus in the child must come
    // from the first document.
    Window other = top_level();
    Window parent = top_level(ex);
    SetForegroundWindow(other.get());
    SetFocus(other.get());
    FakeController* controller = make_controller(parent.get());
    ASSERT_NE(controller, nullptr);
    ASSERT_HRESULT_SUCCEEDED(controller->view()->Navigate(L"https://app.localhost/"));
    // A non-empty `source` means the first document has started, which is when the focus moves.
    ASSERT_TRUE(pump_until([&] { return !controller->view()->source.empty(); }));
    // The child has the focus only when its window may be activated.
    EXPECT_EQ(GetFocus() == controller->child(), ex == 0);
  }
}

TEST_F(FakeWebView2, AMessageLoopRunInsideAHandlerIsSeenAsReentrancy) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  bool pump = false;
  EventRegistrationToken token{};
  ASSERT_HRESULT_SUCCEEDED(view->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                   IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) -> HRESULT {
            // Pumps only in the nested row; dispatching here runs the fake's queued job while the
            // handler is still raising.
            MSG msg;
            while (pump && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            return S_OK;
          })
          .get(),
      &token));
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "a nested loop" : "no loop");
    pump = nested;
    auto& rules = environment_->rules();
    // Cleared each pass, because reentrancy found in one pass would otherwise carry into the next.
    rules.reentered = false;
    bool ran = false;
    // Queued before the message so that a pump inside the handler finds it.
    rules.later([&] { ran = true; });
    // page_posts raises the handler inside the call, so `reentered` can be checked straight after.
    view->page_posts(L"https://app.localhost/index.html", L"x");
    EXPECT_EQ(rules.reentered, nested);
    ASSERT_TRUE(pump_until([&] { return ran; }));
    // In the no-loop pass the job runs here, after the handler returned, and leaves `reentered`
    // false.
    EXPECT_EQ(rules.reentered, nested);  // work run after the handler is no reentrancy
  }
}

TEST_F(FakeWebView2, AnyMethodCanBeToldToFail) {
  FakeController* controller = make_controller(parent_.get());
  ASSERT_NE(controller, nullptr);
  FakeWebView* view = controller->view();
  ComRef<ICoreWebView2Settings> settings;
  // Fetched before any failure is told, so this get is never affected.
  ASSERT_HRESULT_SUCCEEDED(view->get_Settings(settings.put()));
  EventRegistrationToken token{};
  struct Row {
    std::string method;
    std::function<HRESULT()> call;
  };
  const std::vector<Row> rows = {
      {"Navigate", [&] { return view->Navigate(L"https://app.localhost/"); }},
      {"AddScriptToExecuteOnDocumentCreated",
       [&] { return view->AddScriptToExecuteOnDocumentCreated(L"1", nullptr); }},
      {"AddWebResourceRequestedFilter",
       [&] {
         return view->AddWebResourceRequestedFilter(L"https://app.localhost/*",
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
       }},
      {"add_WebMessageReceived", [&] { return view->add_WebMessageReceived(nullptr, &token); }},
      {"put_AreDevToolsEnabled", [&] { return settings->put_AreDevToolsEnabled(FALSE); }},
      {"put_IsVisible", [&] { return controller->put_IsVisible(TRUE); }},
      {"MoveFocus",
       [&] { return controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }},
      {"CreateCoreWebView2Controller",
       [&] { return environment_->CreateCoreWebView2Controller(parent_.get(), nullptr); }},
  };
  // An answer none of these calls gives on its own, so matching it proves the told failure.
  constexpr HRESULT kTold = RPC_E_DISCONNECTED;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Keyed by method name; each string must match the name the fake checks under, such as
    // "add_WebMessageReceived".
    environment_->fail(row.method, kTold);
    EXPECT_EQ(row.call(), kTold);
    environment_->fail(row.method, S_OK);
    // Only inequality is checked, since rows with null handlers may give some other answer once
    // the failure is lifted.
    EXPECT_NE(row.call(), kTold);
  }
}

}  // namespace
}  // namespace velmar
