#pragma once
// A top-level window of the test process on a thread of its own, for the backends to act
// on: it records the input it receives and fills its client area with known colours.
// Waits poll the recorded state with a deadline and fail loudly.

#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmar::wintest {

struct Received {
  UINT message = 0;
  WPARAM wparam = 0;
  int x = 0, y = 0;                  // client coordinates of mouse messages
  bool ctrl = false, shift = false;  // modifier state when a key message arrived
  bool operator==(const Received&) const = default;
};

struct WindowSpec {
  std::wstring title = L"velmar test window";
  int x = 100, y = 100, width = 400, height = 300;
  // The upper half in `top`, the lower half in `bottom`.
  COLORREF top = RGB(250, 10, 20);
  COLORREF bottom = RGB(10, 200, 30);
};

class TestWindow {
 public:
  explicit TestWindow(WindowSpec spec = {});
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  std::vector<Received> received() const;
  void clear();
  // Waits until the recorded messages satisfy `done`; false at the deadline.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Activates the window and waits until it is the foreground window with the focus.
  bool bring_forward();
  // Waits until the window has painted itself once.
  bool wait_painted(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  void run(std::promise<HWND>* ready);
  void record(const Received& r);

  WindowSpec spec_;
  HWND hwnd_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  bool painted_ = false;
  std::thread thread_;
};

// Moves the cursor to the screen point and waits until it is there.
bool park_pointer(int x, int y);

// Polls `ok` until it holds or the limit passes.
bool eventually(const std::function<bool()>& ok,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace velmar::wintest
