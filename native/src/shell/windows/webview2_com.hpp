#pragma once
// COM glue for the WebView2 SDK under MinGW-w64: the SDK's one-method handler interfaces
// implemented by a C++ callable, with the reference counting COM asks for. The SDK's
// IID_… constants name the interfaces (MinGW has no __uuidof for them).

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows/win_handles.hpp"

namespace velmar::shell::windows {

using win::ComRef;

template <class Interface, const IID& Iid, class Method = decltype(&Interface::Invoke)>
class Handler;

// One handler object; the SDK holds its own references while it may still call it.
template <class Interface, const IID& Iid, class... Args>
class Handler<Interface, Iid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IID_IUnknown && iid != Iid) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> references_{1};
};

// A new handler holding the one reference the caller releases.
template <class Interface, const IID& Iid, class F>
ComRef<Interface> make_handler(F fn) {
  ComRef<Interface> ref;
  *ref.put() = new Handler<Interface, Iid>(std::move(fn));
  return ref;
}

// A string the SDK allocated with CoTaskMemAlloc, as UTF-16; freed here.
std::wstring take_co_string(LPWSTR text);

// A failed HRESULT as text: the system's message with its code.
std::string hresult_text(HRESULT hr);

}  // namespace velmar::shell::windows
