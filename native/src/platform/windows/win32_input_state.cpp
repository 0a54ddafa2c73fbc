#include <windows.h>

#include "platform/input_state.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

class Win32InputState final : public InputState {
 public:
  // Only the most significant bit (down now) counts; the "pressed since" bit would let a
  // press of another process's past count again.
  std::expected<bool, std::string> escape_down() override {
    return (static_cast<unsigned short>(GetAsyncKeyState(VK_ESCAPE)) & 0x8000) != 0;
  }

  std::expected<PointerPosition, std::string> pointer() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::unexpected(win::system_error_text(GetLastError()));
    return PointerPosition{static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)};
  }
};

}  // namespace

std::shared_ptr<InputState> make_win32_input_state() {
  return std::make_shared<Win32InputState>();
}

}  // namespace velmar
