#include "platform/platform.hpp"

#include "platform/linux/linux_backends.hpp"

namespace velmar {

std::shared_ptr<ScreenCapture> make_x11_screen_capture();
std::shared_ptr<Foreground> make_x11_foreground();
std::shared_ptr<Accessibility> make_atspi_accessibility();

Platform make_linux_platform() {
  Platform p;
  p.input = make_xtest_input();
  p.input_state = make_x11_input_state();
  p.clock = make_system_clock();
  return p;
}

}  // namespace velmar
