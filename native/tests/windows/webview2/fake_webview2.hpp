#pragma once
// A web view of our own behind WebView2's interfaces, for the backend's tests: it keeps
// what the backend asks of it (bounds, filters, scripts, navigations, messages to the
// page, scripts run, focus, visibility, settings) and lets a test play the page's and the
// engine's part (a request, a page message, a navigation, a failed process). Every method
// the backend does not use answers E_NOTIMPL (the generated NotImplemented_ bases).
//
// It refuses what the runtime refuses, as WebView2's documentation states: an environment
// asked for on a thread that is not a single-threaded apartment; a call from another
// thread than the environment's; any call once the browser process has exited. Every
// completion handler runs later, from the thread's message loop, never inside the call
// that was given it; a document gets only the scripts whose addition had completed when
// its navigation started. As reported of the runtime, a web view's first document takes
// the focus into it, which activates its window unless that is shown and WS_EX_NOACTIVATE.
// A test may tell any method to fail.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/windows/webview2_shell.hpp"
#include "webview2_not_implemented.hpp"

namespace velmar::wintest {

// The COM identity of one fake: IUnknown and the interfaces it answers for.
template <class Base, const IID&... Iids>
class Fake : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && !((iid == Iids) || ...)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Base*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Fake() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// Keeps a handler the backend registered, as COM does.
template <class Handler>
class Registered {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler) handler->AddRef();
    handler_.reset();
    *handler_.put() = handler;
    if (token) token->value = 1;
    return S_OK;
  }
  Handler* get() const { return handler_.get(); }
  void reset() { handler_.reset(); }

 private:
  win::ComRef<Handler> handler_;
};

// The documented answer of every method once the web view is closed (by Close or by the
// end of its browser process).
inline const HRESULT kClosedState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// What the environment, its controllers and its web views share: the thread they belong
// to, the calls a test told to fail, whether the browser process is gone, and the work
// that waits for the message loop.
class FakeRules {
 public:
  FakeRules() = default;
  ~FakeRules();
  FakeRules(const FakeRules&) = delete;
  FakeRules& operator=(const FakeRules&) = delete;

  // Binds to the calling thread; completions come through a message-only window of it.
  void bind();
  DWORD thread() const { return thread_; }
  // The answer a call of `method` gets now before it does anything: RPC_E_WRONG_THREAD
  // off the environment's thread, kClosedState after the browser's exit or once `closed`,
  // what the test told it to answer; S_OK otherwise.
  HRESULT check(const char* method, bool closed = false) const;
  // Every later call of `method` answers `result` (any thread; S_OK lifts it).
  void fail(const std::string& method, HRESULT result);
  // Runs `job` from the bound thread's message loop, after what was queued before it.
  void later(std::function<void()> job);
  bool browser_exited = false;
  // The controllers not yet closed; when the last closes, `all_closed` runs later (the
  // browser process ends when no web view uses it).
  int open_controllers = 0;
  std::function<void()> all_closed;
  // Handlers of the web views running now, and whether the message loop ran work of ours
  // inside one (a nested message loop in a handler).
  int raising = 0;
  bool reentered = false;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run_queued();

  DWORD thread_ = 0;
  HWND window_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, HRESULT> failing_;
  std::deque<std::function<void()>> queued_;
};

class FakeResponse final : public Fake<NotImplemented_ICoreWebView2WebResourceResponse,
                                       IID_ICoreWebView2WebResourceResponse> {
 public:
  FakeResponse(std::string body, int status, std::wstring headers)
      : body(std::move(body)), status(status), headers(std::move(headers)) {}
  const std::string body;
  const int status;
  const std::wstring headers;  // "Name: value" lines joined by CR LF
};

class FakeWebView;

class FakeController final
    : public Fake<NotImplemented_ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  // Makes the engine's child window inside `parent`, hidden until IsVisible is set.
  FakeController(HWND parent, win::ComRef<FakeWebView> view, std::shared_ptr<FakeRules> rules);
  ~FakeController() override;
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;

  // The engine's child window, gone once closed.
  HWND child() const { return child_; }
  FakeWebView* view() const { return view_.get(); }
  // After a browser exit: the child window goes, the web view is closed.
  void browser_gone();

  const HWND parent;
  RECT bounds{};
  bool visible = false;
  bool closed = false;
  std::vector<BOOL> visibility;  // every IsVisible given, in order
  std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
  int position_notices = 0;  // NotifyParentWindowPositionChanged calls

 private:
  HRESULT check(const char* method) const;
  void destroy_child();

  HWND child_ = nullptr;
  win::ComRef<FakeWebView> view_;
  std::shared_ptr<FakeRules> rules_;
};

class FakeWebView final : public Fake<NotImplemented_ICoreWebView2, IID_ICoreWebView2> {
 public:
  explicit FakeWebView(std::shared_ptr<FakeRules> rules);
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return added(navigation_starting_, "add_NavigationStarting", h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return added(content_loading_, "add_ContentLoading", h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return added(process_failed_, "add_ProcessFailed", h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return added(message_received_, "add_WebMessageReceived", h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return added(new_window_requested_, "add_NewWindowRequested", h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return added(resource_requested_, "add_WebResourceRequested", h, t);
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;

  // The engine's and the page's part. A request of the page: the response the backend
  // put, if any.
  win::ComRef<FakeResponse> request(const std::wstring& uri);
  // The page (of the document at `source`) posts a string message.
  void page_posts(const std::wstring& source, const std::wstring& text);
  // A navigation of the page itself (a link): whether the backend let it go on.
  bool page_navigates(const std::wstring& uri, bool user_initiated);
  // A window the page asks for: whether the backend handled it (so none opens).
  bool page_opens_window(const std::wstring& uri, bool user_initiated);
  // One of the web view's processes failed as `kind` says (BROWSER_PROCESS_EXITED is
  // FakeEnvironment::browser_exits's, which closes everything as well).
  void process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  // The main frame's renderer ended.
  void renderer_exits() { process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); }
  // Closed by its controller or by the browser's end: every later call answers kClosedState
  // and no handler runs again.
  void close();
  bool closed() const { return closed_; }

  std::vector<std::wstring> filters, scripts, navigated, executed, posted;
  // For each navigation (as in `navigated`), the scripts the new document runs: those whose
  // addition had completed when it started.
  std::vector<std::vector<std::wstring>> navigation_scripts;
  std::wstring source;
  // The settings the backend gave, by their property name ("AreDevToolsEnabled", …).
  std::shared_ptr<std::map<std::string, bool>> settings =
      std::make_shared<std::map<std::string, bool>>();

 private:
  template <class Handler>
  HRESULT added(Registered<Handler>& to, const char* method, Handler* h,
                EventRegistrationToken* t) {
    if (const HRESULT hr = check(method); FAILED(hr)) return hr;
    return to.add(h, t);
  }
  HRESULT check(const char* method) const { return rules_->check(method, closed_); }
  void start_document(const std::wstring& uri);
  // Calls the registered handler, if any, holding it while it runs.
  template <class Handler, class Args>
  void raise(Registered<Handler>& to, Args* args) {
    win::ComRef<Handler> held;
    if (!to.get()) return;
    to.get()->AddRef();
    *held.put() = to.get();
    ++rules_->raising;
    held->Invoke(this, args);
    --rules_->raising;
  }
  friend class FakeController;
  HWND child_ = nullptr;  // the controller's window
  bool had_document_ = false;

  std::shared_ptr<FakeRules> rules_;
  bool closed_ = false;
  std::vector<std::wstring> added_;  // the scripts whose addition has completed
  Registered<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Registered<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Registered<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Registered<ICoreWebView2WebMessageReceivedEventHandler> message_received_;
  Registered<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Registered<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
};

class FakeEnvironment final
    : public Fake<NotImplemented_ICoreWebView2Environment5, IID_ICoreWebView2Environment,
                  IID_ICoreWebView2Environment2, IID_ICoreWebView2Environment3,
                  IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5> {
 public:
  FakeEnvironment();
  ~FakeEnvironment() override;
  // Checks the calling thread's apartment as the runtime does: an STA is needed
  // (CO_E_NOTINITIALIZED where COM was not initialised, RPC_E_CHANGED_MODE after a
  // multithreaded one). Then binds this environment to the thread and hands it to `done`
  // from the message loop. `user_data_folder` is kept as given.
  HRESULT start(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                std::wstring user_data_folder = {});

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override;
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
      ICoreWebView2BrowserProcessExitedEventHandler* h, EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken t) override;

  // The browser process ends unexpectedly: every web view hears ProcessFailed with
  // BROWSER_PROCESS_EXITED and is closed, every later call of this environment, its
  // controllers and its web views answers kClosedState, and BrowserProcessExited follows
  // from the message loop.
  void browser_exits();

  // Every later call of `method` (of any of its objects) answers `result`.
  void fail(const std::string& method, HRESULT result) { rules_->fail(method, result); }
  FakeRules& rules() { return *rules_; }

  // The controller made for that window, if any.
  FakeController* controller_of(HWND parent) const;
  FakeWebView* view_of(HWND parent) const;

  std::wstring user_data_folder;
  DWORD started_on = 0;  // the thread that asked for it

 private:
  void browser_ended(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);

  std::shared_ptr<FakeRules> rules_ = std::make_shared<FakeRules>();
  std::vector<win::ComRef<FakeController>> controllers_;
  Registered<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited_;
  bool ended_ = false;
};

// The backend's environment factory over `environment`, which start() hands over.
shell::windows::EnvironmentFactory fake_factory(FakeEnvironment* environment);

}  // namespace velmar::wintest
