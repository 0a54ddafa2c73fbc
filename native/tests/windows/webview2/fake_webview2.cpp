#include "fake_webview2.hpp"

#include <shlwapi.h>

namespace velmar::wintest {

namespace {

using win::ComRef;

// A new fake holding the one reference the caller keeps.
template <class T, class... Args>
ComRef<T> make(Args&&... args) {
  ComRef<T> ref;
  *ref.put() = new T(std::forward<Args>(args)...);
  return ref;
}

LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

class FakeSettings final
    : public Fake<NotImplemented_ICoreWebView2Settings, IID_ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return S_OK; }
};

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
  explicit FakeRequestArgs(std::wstring uri) : request_(make<FakeRequest>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response->AddRef();
    *response_.put() = static_cast<FakeResponse*>(response);
    return S_OK;
  }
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
    std::wstring json = L"\"";
    for (size_t i = 0; i < text_.size(); ++i) {
      const wchar_t u = text_[i];
      const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
      if (high && i + 1 < text_.size() && text_[i + 1] >= 0xDC00 && text_[i + 1] <= 0xDFFF) {
        json += u;
        json += text_[++i];
      } else if (u == L'"' || u == L'\\') {
        json += L'\\';
        json += u;
      } else if (u < 0x20 || high || low) {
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
    this->handled = handled;
    return S_OK;
  }
  bool handled = false;

 private:
  std::wstring uri_;
  bool user_;
};

class FakeContentLoadingArgs final
    : public Fake<NotImplemented_ICoreWebView2ContentLoadingEventArgs,
                  IID_ICoreWebView2ContentLoadingEventArgs> {};

class FakeProcessFailedArgs final : public Fake<NotImplemented_ICoreWebView2ProcessFailedEventArgs,
                                                IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    return S_OK;
  }
};

}  // namespace

FakeController::FakeController(HWND parent, ComRef<FakeWebView> view)
    : parent(parent), view_(std::move(view)) {}

HRESULT FakeController::put_IsVisible(BOOL v) {
  visible = v;
  return S_OK;
}

HRESULT FakeController::put_Bounds(RECT b) {
  bounds = b;
  return S_OK;
}

HRESULT FakeController::Close() {
  closed = true;
  return S_OK;
}

HRESULT FakeController::get_CoreWebView2(ICoreWebView2** out) {
  view_->AddRef();
  *out = view_.get();
  return S_OK;
}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out) {
  *out = make<FakeSettings>().release();
  return S_OK;
}

HRESULT FakeWebView::get_Source(LPWSTR* uri) {
  *uri = co_string(source);
  return S_OK;
}

// As the engine does: the navigation starts (and may be cancelled), then its document
// begins to load.
HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  navigated.emplace_back(uri);
  auto args = make<FakeNavigationArgs>(uri, false);
  if (auto* h = navigation_starting_.get()) h->Invoke(this, args.get());
  if (args->cancelled) return S_OK;
  source = uri;
  auto loading = make<FakeContentLoadingArgs>();
  if (auto* h = content_loading_.get()) h->Invoke(this, loading.get());
  return S_OK;
}

ComRef<FakeResponse> FakeWebView::request(const std::wstring& uri) {
  auto args = make<FakeRequestArgs>(uri);
  if (auto* h = resource_requested_.get()) h->Invoke(this, args.get());
  return std::move(args->response_);
}

void FakeWebView::page_posts(const std::wstring& from, const std::wstring& text) {
  auto args = make<FakeMessageArgs>(from, text);
  if (auto* h = message_received_.get()) h->Invoke(this, args.get());
}

bool FakeWebView::page_navigates(const std::wstring& uri, bool user_initiated) {
  auto args = make<FakeNavigationArgs>(uri, user_initiated);
  if (auto* h = navigation_starting_.get()) h->Invoke(this, args.get());
  return !args->cancelled;
}

bool FakeWebView::page_opens_window(const std::wstring& uri, bool user_initiated) {
  auto args = make<FakeNewWindowArgs>(uri, user_initiated);
  if (auto* h = new_window_requested_.get()) h->Invoke(this, args.get());
  return args->handled;
}

void FakeWebView::renderer_exits() {
  auto args = make<FakeProcessFailedArgs>();
  if (auto* h = process_failed_.get()) h->Invoke(this, args.get());
}

HRESULT FakeEnvironment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  auto controller = make<FakeController>(parent, make<FakeWebView>());
  const HRESULT r = done->Invoke(S_OK, controller.get());
  controllers_.push_back(std::move(controller));
  return r;
}

HRESULT FakeEnvironment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR,
                                                   LPCWSTR headers,
                                                   ICoreWebView2WebResourceResponse** out) {
  std::string body;
  if (content) {
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
      body.append(buffer, got);
    }
  }
  *out = make<FakeResponse>(std::move(body), status, headers ? headers : L"").release();
  return S_OK;
}

FakeController* FakeEnvironment::controller_of(HWND parent) const {
  for (const auto& c : controllers_) {
    if (c->parent == parent) return c.get();
  }
  return nullptr;
}

FakeWebView* FakeEnvironment::view_of(HWND parent) const {
  FakeController* c = controller_of(parent);
  if (!c) return nullptr;
  ComRef<ICoreWebView2> view;
  c->get_CoreWebView2(view.put());
  return static_cast<FakeWebView*>(view.get());
}

shell::windows::EnvironmentFactory fake_factory(FakeEnvironment* environment) {
  return [environment](const std::wstring&,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return done->Invoke(S_OK, environment);
  };
}

}  // namespace velmar::wintest
