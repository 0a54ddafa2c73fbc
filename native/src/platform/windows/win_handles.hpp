#pragma once
// Owners of Win32 handles and COM references: one small deleter per kind.

#include <windows.h>

#include <objbase.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace velmar::win {

// A kernel object handle (process, mutex, pipe, event); null and INVALID_HANDLE_VALUE both
// mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Hands the handle to the caller, who closes it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);  // a failing close changes nothing for the caller
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// COM on this thread as a single-threaded apartment while held; left as it was found when
// the initialisation failed.
class StaApartment {
 public:
  StaApartment()
      : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~StaApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  StaApartment(const StaApartment&) = delete;
  StaApartment& operator=(const StaApartment&) = delete;
  // RPC_E_CHANGED_MODE when the thread is in the multithreaded apartment already.
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

struct ScreenDcRelease {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcRelease>;

struct MemoryDcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDcDelete>;

struct GdiObjectDelete {
  void operator()(HGDIOBJ o) const { DeleteObject(o); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDelete>;

struct LocalMemoryFree {
  void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using LocalMemory = std::unique_ptr<T, LocalMemoryFree>;

// A COM interface reference; released once.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller, who releases it.
  T* release() { return std::exchange(p_, nullptr); }
  // For an out-parameter: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace velmar::win
