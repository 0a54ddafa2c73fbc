#pragma once
// A web view of our own behind WebView2's interfaces, for the backend's tests: it keeps
// what the backend asks of it (bounds, filters, scripts, navigations, messages to the
// page, scripts run) and lets a test play the page's and the engine's part (a request, a
// page message, a navigation). Every method the backend does not use answers E_NOTIMPL
// (the generated NotImplemented_ bases). Loop thread only, like the real one.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/windows/webview2_shell.hpp"
#include "webview2_not_implemented.hpp"

namespace velmar::wintest {

// The COM identity of one fake: IUnknown and its own interface.
template <class Base, const IID& Iid>
class Fake : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != Iid) {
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

 private:
  win::ComRef<Handler> handler_;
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
  FakeController(HWND parent, win::ComRef<FakeWebView> view);
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;

  const HWND parent;
  RECT bounds{};
  bool visible = false;
  bool closed = false;

 private:
  win::ComRef<FakeWebView> view_;
};

class FakeWebView final : public Fake<NotImplemented_ICoreWebView2, IID_ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return content_loading_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return process_failed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return message_received_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return new_window_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return resource_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    filters.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    scripts.emplace_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    executed.emplace_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    posted.emplace_back(text);
    return S_OK;
  }

  // The engine's and the page's part. A request of the page: the response the backend
  // put, if any.
  win::ComRef<FakeResponse> request(const std::wstring& uri);
  // The page (of the document at `source`) posts a string message.
  void page_posts(const std::wstring& source, const std::wstring& text);
  // A navigation of the page itself (a link): whether the backend let it go on.
  bool page_navigates(const std::wstring& uri, bool user_initiated);
  // A window the page asks for: whether the backend handled it (so none opens).
  bool page_opens_window(const std::wstring& uri, bool user_initiated);
  // The renderer of the page ended.
  void renderer_exits();

  std::vector<std::wstring> filters, scripts, navigated, executed, posted;
  std::wstring source;

 private:
  Registered<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Registered<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Registered<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Registered<ICoreWebView2WebMessageReceivedEventHandler> message_received_;
  Registered<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Registered<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
};

class FakeEnvironment final
    : public Fake<NotImplemented_ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override;

  // The controller made for that window, if any.
  FakeController* controller_of(HWND parent) const;
  FakeWebView* view_of(HWND parent) const;

 private:
  std::vector<win::ComRef<FakeController>> controllers_;
};

// The backend's environment factory over `environment`, which it hands over at once.
shell::windows::EnvironmentFactory fake_factory(FakeEnvironment* environment);

}  // namespace velmar::wintest
