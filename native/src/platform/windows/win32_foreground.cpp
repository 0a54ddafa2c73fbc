// The foreground window with the buffers the program's Windows calls are sized for.

#include <windows.h>

#include <array>

#include "platform/foreground.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

// QueryFullProcessImageNameW fails when the path does not fit, and the name is then empty.
constexpr DWORD kPathUnits = 1024;
constexpr int kTitleUnits = 512;  // 511 characters and the terminating zero

HWND to_hwnd(NativeWindowHandle window) {
  return reinterpret_cast<HWND>(window);
}

class Win32Foreground final : public Foreground {
 public:
  std::optional<NativeWindowHandle> foreground_window() override {
    HWND hwnd = GetForegroundWindow();
    if (!hwnd) return std::nullopt;
    return reinterpret_cast<NativeWindowHandle>(hwnd);
  }

  bool set_foreground_window(NativeWindowHandle window) override {
    return SetForegroundWindow(to_hwnd(window)) != FALSE;
  }

  std::string executable_name(NativeWindowHandle window) override {
    DWORD pid = 0;
    GetWindowThreadProcessId(to_hwnd(window), &pid);
    // pid keeps its initial 0 when no process is found for the window, and an empty name results.
    if (pid == 0) return {};
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::array<wchar_t, kPathUnits> path{};
    DWORD size = kPathUnits;
    // size goes in as the buffer's capacity and comes back as the characters written without the
    // terminator, which is the length used below.
    const BOOL ok = QueryFullProcessImageNameW(process.get(), 0, path.data(), &size);
    process.reset();
    if (!ok) return {};
    const std::string full = win::to_utf8(std::wstring_view(path.data(), size));
    // Only the last path component is kept: "C:\Windows\explorer.exe" gives "explorer.exe".
    const auto slash = full.rfind('\\');
    return slash == std::string::npos ? full : full.substr(slash + 1);
  }

  std::string title(NativeWindowHandle window) override {
    std::array<wchar_t, kTitleUnits> text{};
    const int n = GetWindowTextW(to_hwnd(window), text.data(), kTitleUnits);
    // Zero covers both an empty title and a failed call, and both give an empty string; longer
    // titles are cut to 511 characters.
    if (n <= 0) return {};
    return win::to_utf8(std::wstring_view(text.data(), static_cast<size_t>(n)));
  }
};

}  // namespace

std::shared_ptr<Foreground> make_win32_foreground() {
  return std::make_shared<Win32Foreground>();
}

}  // namespace velmar
