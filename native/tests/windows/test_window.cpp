/*
 * Runs a popup window on a thread of its own with a message loop, records the mouse and key
 * messages it receives under `mu_`, and paints its upper and lower halves in the spec's two
 * colours. The constructor registers the class once, starts the thread and blocks until that
 * thread has created the window; the destructor posts WM_CLOSE and joins the thread. The window
 * procedure finds its TestWindow through GWLP_USERDATA, which is set from the create parameter at
 * WM_NCCREATE. Test threads read copies of the records and poll them through `eventually`, which
 * sleeps 10 ms between checks.
 */
#include "test_window.hpp"

#include <windowsx.h>

#include <future>

namespace velmar::wintest {

namespace {

constexpr const wchar_t* kClassName = L"VelmarTestWindow";

void register_class() {
  // Every TestWindow calls this, but a class name can be registered only once per process, so the
  // registration runs a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;  // double clicks arrive as WM_LBUTTONDBLCLK
    wc.lpfnWndProc = TestWindow::procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
  });
}

}  // namespace

// `ok` is tried before the deadline is checked, so a limit of zero still polls once, and a
// condition that already holds returns at once.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool park_pointer(int x, int y) {
  // The cursor is reread until GetCursorPos reports exactly the requested point, so later input
  // goes to where the test expects it.
  return SetCursorPos(x, y) && eventually([&] {
           POINT p{};
           return GetCursorPos(&p) && p.x == x && p.y == y;
         });
}

TestWindow::TestWindow(WindowSpec spec) : spec_(std::move(spec)) {
  register_class();
  std::promise<HWND> ready;
  auto got = ready.get_future();
  // `ready` lives on the constructor's stack; the thread uses it only up to set_value, and
  // got.get() keeps the constructor waiting until then.
  thread_ = std::thread([this, &ready] { run(&ready); });
  hwnd_ = got.get();
}

TestWindow::~TestWindow() {
  // WM_CLOSE reaches DefWindowProcW, which destroys the window; WM_DESTROY then posts the quit
  // that ends `run`'s loop. Without this message the join below would block forever.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void TestWindow::run(std::promise<HWND>* ready) {
  // A popup without a frame: the client area is the whole window, at the exact spot.
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClassName, spec_.title.c_str(), WS_POPUP | WS_VISIBLE,
                              spec_.x, spec_.y, spec_.width, spec_.height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  // This is set before the null check, so a failed creation still unblocks the constructor, and
  // hwnd_ then stays null.
  ready->set_value(hwnd);
  if (!hwnd) return;
  MSG msg;
  // GetMessageW returns -1 on error, so testing for > 0 stops the loop on an error as well as on
  // WM_QUIT.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);  // WM_CHAR from the key messages
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK TestWindow::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages sent before WM_NCCREATE find no pointer stored yet and take the default path below.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  // A negative key state has its high bit set, meaning the key was down when this message was
  // generated.
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      self->record({msg, 0, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), ctrl, shift});
      return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      // The wheel delta is a signed short; a negative one such as -120 wraps when cast to WPARAM,
      // so tests must compare against the same cast.
      self->record({msg, static_cast<WPARAM>(GET_WHEEL_DELTA_WPARAM(wp)), 0, 0, ctrl, shift});
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
      self->record({msg, wp, 0, 0, ctrl, shift});
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      RECT upper = rc, lower = rc;
      // With a height of 300, rows 0–149 get `top` and rows 150–299 get `bottom`, because FillRect
      // leaves out the bottom edge.
      upper.bottom = lower.top = rc.bottom / 2;
      HBRUSH top = CreateSolidBrush(self->spec_.top);
      HBRUSH bottom = CreateSolidBrush(self->spec_.bottom);
      FillRect(dc, &upper, top);
      FillRect(dc, &lower, bottom);
      DeleteObject(top);
      DeleteObject(bottom);
      EndPaint(hwnd, &ps);
      // painted_ is set only after EndPaint, so wait_painted returns only once both halves are
      // filled.
      std::lock_guard lock(self->mu_);
      self->painted_ = true;
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void TestWindow::record(const Received& r) {
  std::lock_guard lock(mu_);
  received_.push_back(r);
}

std::vector<Received> TestWindow::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TestWindow::clear() {
  std::lock_guard lock(mu_);
  received_.clear();
}

bool TestWindow::wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                          std::chrono::milliseconds limit) const {
  return eventually([&] { return done(received()); }, limit);
}

bool TestWindow::wait_painted(std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        std::lock_guard lock(mu_);
        return painted_;
      },
      limit);
}

bool TestWindow::bring_forward() {
  // Foreground is not enough: until the window's thread has taken the focus, key input
  // goes to the active window as WM_SYSKEYDOWN.
  const DWORD thread = GetWindowThreadProcessId(hwnd_, nullptr);
  // Each failed poll asks for the foreground again, because one request may not be granted.
  return eventually([&] {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (GetForegroundWindow() == hwnd_ && GetGUIThreadInfo(thread, &info) &&
        info.hwndFocus == hwnd_)
      return true;
    SetForegroundWindow(hwnd_);
    return false;
  });
}

}  // namespace velmar::wintest
