#pragma once
// The desktop's foreground window. Blocking calls: use them from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

// A native window handle of the desktop (pointer-sized).
using NativeWindowHandle = uintptr_t;

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The window in front, or nothing when no window is active.
  virtual std::optional<NativeWindowHandle> foreground_window() = 0;
  // Brings that window to the front; answers whether the desktop accepted the request.
  virtual bool set_foreground_window(NativeWindowHandle window) = 0;
  // The file name of the window's executable ("firefox-esr"); empty when unknown.
  virtual std::string executable_name(NativeWindowHandle window) = 0;
  // The window's title as UTF-8, at most 511 UTF-16 units; empty when unknown.
  virtual std::string title(NativeWindowHandle window) = 0;
};

}  // namespace velmar
