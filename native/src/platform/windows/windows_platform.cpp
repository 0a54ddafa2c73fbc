/*
 * Builds the Windows Platform by filling each facility slot from its own factory. make_platform,
 * which the program calls, returns that Platform unchanged.
 */
#include "platform/platform.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

Platform make_windows_platform() {
  Platform p;
  p.screen = make_gdi_screen_capture();
  p.foreground = make_win32_foreground();
  p.accessibility = make_uia_accessibility();
  p.input = make_sendinput_input();
  p.input_state = make_win32_input_state();
  p.clock = make_windows_clock();
  p.credentials = make_credential_manager_store();
  p.opener = make_shell_opener();
  p.folders = make_known_folders();
  return p;
}

Platform make_platform() {
  return make_windows_platform();
}

}  // namespace velmar
