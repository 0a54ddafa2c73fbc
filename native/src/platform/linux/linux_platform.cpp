/*
 * Builds the Linux platform from X11, AT-SPI, GIO, Secret Service and XDG backends. One OwnEscapes
 * object is shared by the XTest input and the X11 input state, so that Escape presses the program
 * sends itself are left out of the record of the person's presses.
 */
#include "platform/platform.hpp"

#include "platform/linux/gio_opener.hpp"
#include "platform/linux/linux_backends.hpp"
#include "platform/linux/own_escapes.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace velmar {

Platform make_linux_platform() {
  Platform p;
  p.screen = make_x11_screen_capture();
  p.foreground = make_x11_foreground();
  p.accessibility = make_atspi_accessibility();
  auto own_escapes = std::make_shared<OwnEscapes>();
  p.input = make_xtest_input(own_escapes);
  p.input_state = make_x11_input_state(own_escapes);
  p.clock = make_system_clock();
  p.credentials = make_secret_service_store();
  p.opener = make_gio_opener();
  p.folders = make_xdg_folders();
  return p;
}

Platform make_platform() {
  return make_linux_platform();
}

}  // namespace velmar
