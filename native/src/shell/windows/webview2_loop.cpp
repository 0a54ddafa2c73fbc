/*
 * Runs jobs from any thread on the Win32 loop thread, and turns COM strings and HRESULTs into
 * text. A job goes into the Mailbox under its mutex, a private message wakes the hidden
 * message-only window, and that window's procedure drains the mailbox it finds through its user
 * data. The loop is the thread's ordinary GetMessageW pump; when it ends, the loop and the mailbox
 * are closed so that later posts fail instead of queuing.
 */
#include <fmt/format.h>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

namespace {

// A private message number above WM_APP, so it cannot clash with the system's own messages sent to
// the window.
constexpr UINT kWake = WM_APP + 1;
constexpr wchar_t kLoopClass[] = L"VelmarLoop";

}  // namespace

std::wstring take_co_string(LPWSTR text) {
  // The owner frees the memory when the function returns, after the wstring below has copied the
  // text; a null pointer gives an empty string.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(text, CoTaskMemFree);
  return text ? std::wstring(text) : std::wstring();
}

std::string hresult_text(HRESULT hr) {
  // A Win32 error wrapped in an HRESULT reads as the error itself.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return win::system_error_text(HRESULT_CODE(hr));
  // Example: 0x80070002 has the Win32 facility and reads as system error 2, while E_POINTER
  // (0x80004003) reads as its system message followed by "(HRESULT 0x80004003)".
  return fmt::format("{} (HRESULT {:#010x})",
                     win::system_error_text(static_cast<unsigned long>(hr)),
                     static_cast<uint32_t>(hr));
}

bool Mailbox::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  // Once closed, nothing is queued, so a job that arrives after the loop is gone is dropped at
  // once.
  if (!open_) return false;
  jobs_.push_back(std::move(job));
  // One wake per batch: a busy loop does not fill its message queue with them.
  if (jobs_.size() == 1 && !PostMessageW(target_, kWake, 0, 0)) {
    // If the wake cannot be posted, the job is taken back out, so a false answer means it will
    // never run.
    jobs_.pop_back();
    return false;
  }
  return true;
}

void Mailbox::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Swapping out under the lock lets the jobs run without it. A job that posts again finds an
    // empty queue and sends a fresh wake for the next batch.
    batch.swap(jobs_);
  }
  for (auto& job : batch) job();
}

void Mailbox::close() {
  // Declared before the lock, the dropped jobs are destroyed after the mutex is released, so their
  // captures' destructors may post without deadlocking.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  open_ = false;
  dropped.swap(jobs_);
}

Win32Loop::Win32Loop() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kLoopClass;
  RegisterClassExW(&wc);  // a second loop in the process finds it registered
  hwnd_ = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                          nullptr);
  mailbox_ = std::make_shared<Mailbox>(hwnd_);
  // The window's user data holds the mailbox's raw pointer; this shared_ptr and the copies taken
  // by pending answers keep it alive.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(mailbox_.get()));
}

Win32Loop::~Win32Loop() {
  close();
  // The mailbox is closed before the window goes; other holders of it then get false from post.
  mailbox_->close();
  if (hwnd_) DestroyWindow(hwnd_);
}

bool Win32Loop::post(std::function<void()> job) {
  if (!open_ || !hwnd_) return false;
  return mailbox_->post(std::move(job));
}

int Win32Loop::run() {
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  close();
  mailbox_->close();
  // GetMessageW answers 0 on WM_QUIT, whose wParam carries quit()'s code, and -1 on an error,
  // which becomes 1.
  return got == 0 ? static_cast<int>(msg.wParam) : 1;
}

LRESULT CALLBACK Win32Loop::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWake) {
    // A wake that finds no mailbox pointer is simply consumed.
    if (auto* box = reinterpret_cast<Mailbox*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      box->drain();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace velmar::shell::windows
