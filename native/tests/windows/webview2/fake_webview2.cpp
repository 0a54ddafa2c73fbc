/*
 * A fake of the WebView2 environment, controller, web view and their event arguments, so tests can
 * drive a host without the real engine. Every object made from one environment shares one
 * FakeRules: it binds all calls to the thread that started the environment, makes named methods
 * fail on request, reports the closed state, and queues work that a message-only window runs one
 * job per posted message, so completions and navigation events arrive from the message loop as the
 * engine's do. The path runs from fake_factory to FakeEnvironment::start, then
 * CreateCoreWebView2Controller, which queues a FakeController with its FakeWebView and child
 * window. Tests then play the page's side through request, page_posts, page_navigates,
 * page_opens_window and process_fails, and end the browser through Close or browser_exits.
 */
#include "fake_webview2.hpp"

#include <shlwapi.h>

namespace velmar::wintest {

namespace {

using win::ComRef;

// A new fake holding the one reference the caller keeps.
template <class T, class... Args>
ComRef<T> make(Args&&... args) {
  // Writing through put() gives ref the new object's own reference rather than adding a second
  // one.
  ComRef<T> ref;
  *ref.put() = new T(std::forward<Args>(args)...);
  return ref;
}

// A copyable reference, for work kept in a std::function until the message loop runs it.
template <class T>
std::shared_ptr<T> shared_ref(T* p) {
  // A null pointer, such as an omitted completion handler, gives an empty shared_ptr that the
  // queued job can test.
  if (!p) return nullptr;
  p->AddRef();
  // Each copy shares one COM reference, which is released when the last copy goes, so the object
  // outlives the call that queued the job.
  return std::shared_ptr<T>(p, [](T* q) { q->Release(); });
}

// Out strings are allocated with CoTaskMemAlloc because COM callers free them with CoTaskMemFree;
// the copy includes the terminator, so L"ab" takes three wchar_t.
LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// The settings of one web view, kept by property name; what was never set reads as the
// runtime's default, on.
class FakeSettings final
    : public Fake<NotImplemented_ICoreWebView2Settings3, IID_ICoreWebView2Settings,
                  IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3> {
 public:
  // The map is shared with the web view, so every FakeSettings that get_Settings hands out reads
  // and writes the same values.
  FakeSettings(std::shared_ptr<std::map<std::string, bool>> values,
               std::shared_ptr<FakeRules> rules)
      : values_(std::move(values)), rules_(std::move(rules)) {}
// Each property gets a getter and a setter, checked under "get_Name" and "put_Name" so a test can
// fail either one alone; on a fresh map get_IsScriptEnabled gives TRUE, and after
// put_IsScriptEnabled(FALSE) it gives FALSE.
#define VELMAR_FAKE_SETTING(Name)                                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* on) override {                    \
    if (const HRESULT hr = rules_->check("get_" #Name); FAILED(hr)) return hr; \
    const auto it = values_->find(#Name);                                      \
    *on = it == values_->end() || it->second;                                  \
    return S_OK;                                                               \
  }                                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL on) override {                     \
    if (const HRESULT hr = rules_->check("put_" #Name); FAILED(hr)) return hr; \
    (*values_)[#Name] = on != FALSE;                                           \
    return S_OK;                                                               \
  }
  // These names are both the map keys and the method names that FakeRules::fail takes.
  VELMAR_FAKE_SETTING(IsScriptEnabled)
  VELMAR_FAKE_SETTING(IsWebMessageEnabled)
  VELMAR_FAKE_SETTING(AreDefaultScriptDialogsEnabled)
  VELMAR_FAKE_SETTING(IsStatusBarEnabled)
  VELMAR_FAKE_SETTING(AreDevToolsEnabled)
  VELMAR_FAKE_SETTING(AreDefaultContextMenusEnabled)
  VELMAR_FAKE_SETTING(AreHostObjectsAllowed)
  VELMAR_FAKE_SETTING(IsZoomControlEnabled)
  VELMAR_FAKE_SETTING(IsBuiltInErrorPageEnabled)
  VELMAR_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef VELMAR_FAKE_SETTING

 private:
  std::shared_ptr<std::map<std::string, bool>> values_;
  std::shared_ptr<FakeRules> rules_;
};

// Only the request's URI is modelled; get_Uri hands out a fresh copy on each call.
class FakeRequest final : public Fake<NotImplemented_ICoreWebView2WebResourceRequest,
                                      IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class FakeRequestArgs final : public Fake<NotImplemented_ICoreWebView2WebResourceRequestedEventArgs,
                                          IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // The request is made once, so every get_Request returns the same object.
  explicit FakeRequestArgs(std::wstring uri) : request_(make<FakeRequest>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The caller gets its own reference while request_ keeps its own.
    request_->AddRef();
    *out = request_.get();
    return S_OK;
  }
  // The cast relies on the response having been made by
  // FakeEnvironment::CreateWebResourceResponse; the AddRef gives response_ a reference of its own.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response->AddRef();
    *response_.put() = static_cast<FakeResponse*>(response);
    return S_OK;
  }
  // Public so FakeWebView::request can move it out; it stays empty when no handler set a response.
  ComRef<FakeResponse> response_;

 private:
  ComRef<FakeRequest> request_;
};

class FakeMessageArgs final : public Fake<NotImplemented_ICoreWebView2WebMessageReceivedEventArgs,
                                          IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessageArgs(std::wstring source, std::wstring text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_string(source_);
    return S_OK;
  }
  // As the engine hands a posted string over: JSON.stringify's form of it.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    // Trace for the text a"b: the quote is escaped, giving "a\"b" with the enclosing quotes.
    std::wstring json = L"\"";
    for (size_t i = 0; i < text_.size(); ++i) {
      const wchar_t u = text_[i];
      const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
      // A high surrogate followed by a low one is a valid pair and is copied unchanged; ++i
      // consumes the low half, so U+1F600 passes through as its two units.
      if (high && i + 1 < text_.size() && text_[i + 1] >= 0xDC00 && text_[i + 1] <= 0xDFFF) {
        json += u;
        json += text_[++i];
      } else if (u == L'"' || u == L'\\') {
        json += L'\\';
        json += u;
      } else if (u < 0x20 || high || low) {
        // Eight wide characters hold the six of the escape plus its terminator.
        wchar_t escaped[8];
        swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(u));
        json += escaped;
      } else {
        json += u;
      }
    }
    *out = co_string(json + L"\"");
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

class FakeNavigationArgs final
    : public Fake<NotImplemented_ICoreWebView2NavigationStartingEventArgs,
                  IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  FakeNavigationArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // The last call wins, so a later handler putting FALSE undoes an earlier cancel;
    // start_document and page_navigates read this field after raising.
    cancelled = cancel;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::wstring uri_;
  bool user_;
};

class FakeNewWindowArgs final : public Fake<NotImplemented_ICoreWebView2NewWindowRequestedEventArgs,
                                            IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    // As with cancel, the last value set is what page_opens_window returns.
    this->handled = handled;
    return S_OK;
  }
  bool handled = false;

 private:
  std::wstring uri_;
  bool user_;
};

// Has no properties; raising it only tells handlers that a document began to load.
class FakeContentLoadingArgs final
    : public Fake<NotImplemented_ICoreWebView2ContentLoadingEventArgs,
                  IID_ICoreWebView2ContentLoadingEventArgs> {};

class FakeProcessFailedArgs final : public Fake<NotImplemented_ICoreWebView2ProcessFailedEventArgs,
                                                IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class FakeBrowserExitedArgs final
    : public Fake<NotImplemented_ICoreWebView2BrowserProcessExitedEventArgs,
                  IID_ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  explicit FakeBrowserExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
    *out = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    *out = 4242;
    return S_OK;
  }

 private:
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// Private message posted to the FakeRules window; each one runs one queued job.
constexpr UINT kLater = WM_APP + 7;
constexpr wchar_t kLaterClass[] = L"VelmarFakeWebView2Later";
constexpr wchar_t kChildClass[] = L"VelmarFakeWebView2Child";

// The engine's child window: it takes the focus and the keys when it has the focus.
LRESULT CALLBACK child_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Answering every query this way makes a host's dialog-key handling leave Tab, arrows and Enter
  // to this window while it has the focus.
  if (msg == WM_GETDLGCODE) return DLGC_WANTALLKEYS;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  RegisterClassExW(&wc);  // a second fake in the process finds it registered
}

}  // namespace

// Clearing the user data first means a kLater message still queued finds no FakeRules and runs
// nothing.
FakeRules::~FakeRules() {
  if (!window_) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);  // on another thread the window goes with its thread
}

// Must run before any other method: until then check returns E_UNEXPECTED, and later has no window
// to post to.
void FakeRules::bind() {
  thread_ = GetCurrentThreadId();
  register_class(kLaterClass, procedure);
  // A message-only window is never shown and receives only posted messages, from the message loop
  // of the thread that created it.
  window_ = CreateWindowExW(0, kLaterClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

HRESULT FakeRules::check(const char* method, bool closed) const {
  // The order matters: an unbound environment or a wrong thread is reported before the closed
  // state, and both before any injected failure, so a test's failure rule never hides them.
  if (thread_ == 0) return E_UNEXPECTED;
  if (GetCurrentThreadId() != thread_) return RPC_E_WRONG_THREAD;
  if (browser_exited || closed) return kClosedState;
  // failing_ and queued_ share mu_, which fail and later also take.
  std::lock_guard lock(mu_);
  const auto it = failing_.find(method);
  return it == failing_.end() ? S_OK : it->second;
}

void FakeRules::fail(const std::string& method, HRESULT result) {
  std::lock_guard lock(mu_);
  // A success code removes the rule: fail("Navigate", E_FAIL) makes Navigate return E_FAIL until
  // fail("Navigate", S_OK).
  if (SUCCEEDED(result)) {
    failing_.erase(method);
  } else {
    failing_[method] = result;
  }
}

void FakeRules::later(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(job));
  }
  // One message per job, posted after the lock is released; run_queued takes one job per message,
  // so the counts match.
  PostMessageW(window_, kLater, 0, 0);
}

void FakeRules::run_queued() {
  // The message loop ran inside a handler of ours: the reentrancy WebView2 does not support.
  if (raising > 0) reentered = true;
  // The job is taken out under the lock and run after it is released, so a job can queue further
  // work, which then runs on a later message.
  std::function<void()> job;
  {
    std::lock_guard lock(mu_);
    if (queued_.empty()) return;
    job = std::move(queued_.front());
    queued_.pop_front();
  }
  job();
}

LRESULT CALLBACK FakeRules::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kLater) {
    // The window's user data leads back to the FakeRules; it is zero once the destructor has run.
    if (auto* rules = reinterpret_cast<FakeRules*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      rules->run_queued();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

FakeController::FakeController(HWND parent, ComRef<FakeWebView> view,
                               std::shared_ptr<FakeRules> rules)
    : parent(parent), view_(std::move(view)), rules_(std::move(rules)) {
  register_class(kChildClass, child_procedure);
  // The child starts at zero size and hidden until put_Bounds and put_IsVisible; the web view
  // keeps its handle to give it the focus on the first document.
  child_ = CreateWindowExW(0, kChildClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  view_->child_ = child_;
  // Counted so that Close can tell when the last web view of the browser is gone.
  ++rules_->open_controllers;
}

FakeController::~FakeController() {
  destroy_child();
}

void FakeController::destroy_child() {
  // The view forgets the handle first, so no later focus attempt uses a destroyed window.
  view_->child_ = nullptr;
  // The child may already be gone with its parent, and DestroyWindow works only on the owning
  // thread, so both are checked; a second call finds child_ null and does nothing.
  if (child_ && IsWindow(child_) &&
      GetWindowThreadProcessId(child_, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(child_);
  }
  child_ = nullptr;
}

HRESULT FakeController::check(const char* method) const {
  // Passing closed makes every method after Close return kClosedState.
  return rules_->check(method, closed);
}

HRESULT FakeController::get_IsVisible(BOOL* v) {
  if (const HRESULT hr = check("get_IsVisible"); FAILED(hr)) return hr;
  *v = visible;
  return S_OK;
}

HRESULT FakeController::put_IsVisible(BOOL v) {
  if (const HRESULT hr = check("put_IsVisible"); FAILED(hr)) return hr;
  visible = v != FALSE;
  // Every call is recorded, repeats included, so tests can check the sequence of values.
  visibility.push_back(v);
  // SW_SHOWNA shows the child without activating it.
  ShowWindow(child_, visible ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}

HRESULT FakeController::get_Bounds(RECT* b) {
  if (const HRESULT hr = check("get_Bounds"); FAILED(hr)) return hr;
  *b = bounds;
  return S_OK;
}

HRESULT FakeController::put_Bounds(RECT b) {
  if (const HRESULT hr = check("put_Bounds"); FAILED(hr)) return hr;
  bounds = b;
  // Width and height come from the rectangle: {10, 20, 110, 70} places a 100 by 50 child at (10,
  // 20), without repainting.
  MoveWindow(child_, b.left, b.top, b.right - b.left, b.bottom - b.top, FALSE);
  return S_OK;
}

HRESULT FakeController::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (const HRESULT hr = check("MoveFocus"); FAILED(hr)) return hr;
  focus_moves.push_back(reason);
  SetFocus(child_);
  return S_OK;
}

HRESULT FakeController::NotifyParentWindowPositionChanged() {
  if (const HRESULT hr = check("NotifyParentWindowPositionChanged"); FAILED(hr)) return hr;
  // Only counted; nothing else reacts to the notice.
  ++position_notices;
  return S_OK;
}

HRESULT FakeController::Close() {
  // A second Close fails this check with kClosedState, so the counter is never decremented twice.
  if (const HRESULT hr = check("Close"); FAILED(hr)) return hr;
  closed = true;
  // The view drops its handlers and ignores queued jobs before the child window goes.
  view_->close();
  destroy_child();
  // The browser process ends once no web view uses it.
  if (--rules_->open_controllers == 0 && rules_->all_closed) rules_->later(rules_->all_closed);
  return S_OK;
}

// Unlike Close, it sets no closed flag and leaves the counter alone; check already reports
// kClosedState because browser_exited is set.
void FakeController::browser_gone() {
  view_->close();
  destroy_child();
}

HRESULT FakeController::get_CoreWebView2(ICoreWebView2** out) {
  if (const HRESULT hr = check("get_CoreWebView2"); FAILED(hr)) return hr;
  // The same view each time, with a reference added for the caller.
  view_->AddRef();
  *out = view_.get();
  return S_OK;
}

FakeWebView::FakeWebView(std::shared_ptr<FakeRules> rules) : rules_(std::move(rules)) {}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out) {
  if (const HRESULT hr = check("get_Settings"); FAILED(hr)) return hr;
  *out = make<FakeSettings>(settings, rules_).release();
  return S_OK;
}

HRESULT FakeWebView::get_Source(LPWSTR* uri) {
  if (const HRESULT hr = check("get_Source"); FAILED(hr)) return hr;
  *uri = co_string(source);
  return S_OK;
}

// As the engine does, from the message loop: the navigation starts (and may be
// cancelled), then its document begins to load with the scripts added by now.
HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  if (const HRESULT hr = check("Navigate"); FAILED(hr)) return hr;
  // navigation_scripts records the scripts whose addition had completed when Navigate was called:
  // a script added just before Navigate, with its job still queued, is not among them.
  navigated.emplace_back(uri);
  navigation_scripts.push_back(added_);
  auto self = shared_ref(this);
  // The URI is copied because the caller's string need not outlive the call.
  rules_->later([self, uri = std::wstring(uri)] { self->start_document(uri); });
  return S_OK;
}

void FakeWebView::start_document(const std::wstring& uri) {
  // closed_ is checked again after raising, since a handler may close the view.
  if (closed_) return;
  auto args = make<FakeNavigationArgs>(uri, false);
  raise(navigation_starting_, args.get());
  if (args->cancelled || closed_) return;
  source = uri;
  // Only the view's first document takes the focus, and only when its top-level window is visible
  // and may be activated.
  if (!had_document_ && child_) {
    had_document_ = true;
    const HWND top = GetAncestor(child_, GA_ROOT);
    if (IsWindowVisible(top) && !(GetWindowLongPtrW(top, GWL_EXSTYLE) & WS_EX_NOACTIVATE)) {
      SetFocus(child_);
    }
  }
  auto loading = make<FakeContentLoadingArgs>();
  raise(content_loading_, loading.get());
}

HRESULT FakeWebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (const HRESULT hr = check("AddWebResourceRequestedFilter"); FAILED(hr)) return hr;
  filters.emplace_back(uri);
  return S_OK;
}

HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  if (const HRESULT hr = check("AddScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
  scripts.emplace_back(script);
  auto self = shared_ref(this);
  auto handler = shared_ref(done);
  // Ids count the scripts added so far on this view: the first is "script-1".
  const std::wstring id = L"script-" + std::to_wstring(scripts.size());
  rules_->later([self, handler, id, script = std::wstring(script)] {
    if (self->closed_) return;
    // The script counts as added only when this job runs; a null completion handler is allowed.
    self->added_.push_back(script);
    if (handler) handler->Invoke(S_OK, id.c_str());
  });
  return S_OK;
}

HRESULT FakeWebView::ExecuteScript(LPCWSTR script,
                                   ICoreWebView2ExecuteScriptCompletedHandler* done) {
  if (const HRESULT hr = check("ExecuteScript"); FAILED(hr)) return hr;
  executed.emplace_back(script);
  if (done) {
    auto handler = shared_ref(done);
    auto self = shared_ref(this);
    rules_->later([self, handler] {
      // The result is always the JSON null; without a handler nothing is queued.
      if (!self->closed_) handler->Invoke(S_OK, L"null");
    });
  }
  return S_OK;
}

HRESULT FakeWebView::PostWebMessageAsString(LPCWSTR text) {
  if (const HRESULT hr = check("PostWebMessageAsString"); FAILED(hr)) return hr;
  // Only recorded; no page receives it.
  posted.emplace_back(text);
  return S_OK;
}

ComRef<FakeResponse> FakeWebView::request(const std::wstring& uri) {
  auto args = make<FakeRequestArgs>(uri);
  raise(resource_requested_, args.get());
  // Moving leaves the arguments without a response; an empty ComRef means no handler answered.
  return std::move(args->response_);
}

void FakeWebView::page_posts(const std::wstring& from, const std::wstring& text) {
  auto args = make<FakeMessageArgs>(from, text);
  raise(message_received_, args.get());
}

bool FakeWebView::page_navigates(const std::wstring& uri, bool user_initiated) {
  auto args = make<FakeNavigationArgs>(uri, user_initiated);
  raise(navigation_starting_, args.get());
  // Unlike start_document, this does not change source and raises no content loading.
  return !args->cancelled;
}

bool FakeWebView::page_opens_window(const std::wstring& uri, bool user_initiated) {
  auto args = make<FakeNewWindowArgs>(uri, user_initiated);
  raise(new_window_requested_, args.get());
  return args->handled;
}

void FakeWebView::process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  // A closed view has dropped its handlers, so the event is skipped.
  if (closed_) return;
  auto args = make<FakeProcessFailedArgs>(kind);
  raise(process_failed_, args.get());
}

void FakeWebView::close() {
  closed_ = true;
  // A closed web view lets go of its handlers.
  navigation_starting_.reset();
  content_loading_.reset();
  process_failed_.reset();
  message_received_.reset();
  new_window_requested_.reset();
  resource_requested_.reset();
}

FakeEnvironment::FakeEnvironment() {
  // The lambda holds a raw this; the destructor clears it so no Close made afterwards calls into
  // this environment.
  rules_->all_closed = [this] { browser_ended(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL); };
}

FakeEnvironment::~FakeEnvironment() {
  rules_->all_closed = nullptr;
}

HRESULT FakeEnvironment::start(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                               std::wstring folder) {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // A thread after CoInitializeEx with COINIT_MULTITHREADED reports an MTA and gets
  // RPC_E_CHANGED_MODE; only a single-threaded apartment passes.
  const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  // A thread that never initialised COM counts as in the process's multithreaded
  // apartment once there is one; it still did not initialise.
  if (apartment == CO_E_NOTINITIALIZED ||
      (SUCCEEDED(apartment) && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)) {
    return CO_E_NOTINITIALIZED;
  }
  if (FAILED(apartment)) return apartment;
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  if (!done) return E_POINTER;
  // Binding here ties every later call on these objects to this thread.
  rules_->bind();
  started_on = GetCurrentThreadId();
  user_data_folder = std::move(folder);
  auto handler = shared_ref(done);
  auto self = shared_ref(this);
  // The environment itself is handed to the completion handler from the message loop.
  rules_->later([self, handler] { handler->Invoke(S_OK, self.get()); });
  return S_OK;
}

HRESULT FakeEnvironment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  if (const HRESULT hr = rules_->check("CreateCoreWebView2Controller"); FAILED(hr)) return hr;
  if (!done) return E_POINTER;
  // The parent is checked now and again when the job runs.
  if (!IsWindow(parent)) return E_INVALIDARG;
  auto handler = shared_ref(done);
  auto self = shared_ref(this);
  rules_->later([self, handler, parent] {
    // The browser may have exited between the call and this job.
    if (self->rules_->browser_exited) {
      handler->Invoke(kClosedState, nullptr);
      return;
    }
    // The parent went while the view was being made.
    if (!IsWindow(parent)) {
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
      return;
    }
    auto controller = make<FakeController>(parent, make<FakeWebView>(self->rules_), self->rules_);
    FakeController* made = controller.get();
    // The environment keeps a reference in controllers_, so controller_of and browser_exits can
    // still reach it.
    self->controllers_.push_back(std::move(controller));
    handler->Invoke(S_OK, made);
  });
  return S_OK;
}

HRESULT FakeEnvironment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR,
                                                   LPCWSTR headers,
                                                   ICoreWebView2WebResourceResponse** out) {
  if (const HRESULT hr = rules_->check("CreateWebResourceResponse"); FAILED(hr)) return hr;
  std::string body;
  if (content) {
    char buffer[4096];
    ULONG got = 0;
    // The stream is read to its end in 4096-byte chunks, stopping at a failed read or a read of
    // zero bytes; the reason phrase is ignored and null headers become empty.
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
      body.append(buffer, got);
    }
  }
  *out = make<FakeResponse>(std::move(body), status, headers ? headers : L"").release();
  return S_OK;
}

HRESULT FakeEnvironment::add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                  EventRegistrationToken* t) {
  if (const HRESULT hr = rules_->check("add_BrowserProcessExited"); FAILED(hr)) return hr;
  return browser_exited_.add(h, t);
}

HRESULT FakeEnvironment::remove_BrowserProcessExited(EventRegistrationToken) {
  if (const HRESULT hr = rules_->check("remove_BrowserProcessExited"); FAILED(hr)) return hr;
  // The token is not compared: whatever handler is registered is dropped.
  browser_exited_.reset();
  return S_OK;
}

void FakeEnvironment::browser_exits() {
  if (rules_->browser_exited) return;
  // Process failure is raised before browser_exited is set, so these handlers can still call
  // methods that pass check.
  for (const auto& c : controllers_) {
    if (!c->closed)
      c->view()->process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }
  rules_->browser_exited = true;
  for (const auto& c : controllers_) c->browser_gone();
  auto self = shared_ref(this);
  // The exit is reported as FAILED from the message loop; a second browser_exits returns early.
  rules_->later([self] { self->browser_ended(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED); });
}

void FakeEnvironment::browser_ended(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
  // Only one exit event is ever raised, whether the browser ends through the last Close or through
  // browser_exits.
  if (ended_) return;
  ended_ = true;
  auto args = make<FakeBrowserExitedArgs>(kind);
  if (auto* h = browser_exited_.get()) h->Invoke(this, args.get());
}

FakeController* FakeEnvironment::controller_of(HWND parent) const {
  // The newest: a window whose web view was made again has the last.
  for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) {
    if ((*it)->parent == parent) return it->get();
  }
  return nullptr;
}

FakeWebView* FakeEnvironment::view_of(HWND parent) const {
  FakeController* c = controller_of(parent);
  // Null when no controller was made for that parent.
  return c ? c->view() : nullptr;
}

shell::windows::EnvironmentFactory fake_factory(FakeEnvironment* environment) {
  // The environment is captured by raw pointer and must outlive the factory; the factory's folder
  // and handler reach start in reverse order.
  return [environment](const std::wstring& folder,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return environment->start(done, folder);
  };
}

}  // namespace velmar::wintest
