#include "platform/platform.hpp"

#include "platform/accessibility.hpp"
#include "platform/foreground.hpp"
#include "platform/screen_capture.hpp"

namespace velmar {

std::shared_ptr<ScreenCapture> make_x11_screen_capture();
std::shared_ptr<Foreground> make_x11_foreground();
std::shared_ptr<Accessibility> make_atspi_accessibility();

Platform make_linux_platform() {
  Platform p;
  p.screen = make_x11_screen_capture();
  p.foreground = make_x11_foreground();
  p.accessibility = make_atspi_accessibility();
  return p;
}

}  // namespace velmar
