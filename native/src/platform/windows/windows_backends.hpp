#pragma once
// Factories of single Windows facilities, for the platform factory and the Windows tests.

#include <memory>

namespace velmar {

class Accessibility;
class Clock;
class CredentialStore;
class Foreground;
class InputDevice;
class InputState;
class ScreenCapture;
class SystemOpener;
class UserFolders;
struct Platform;

// The real facilities of Windows.
Platform make_windows_platform();

std::shared_ptr<Clock> make_windows_clock();
// SendInput; characters through the foreground thread's keyboard layout.
std::shared_ptr<InputDevice> make_sendinput_input();
// GetAsyncKeyState / GetCursorPos.
std::shared_ptr<InputState> make_win32_input_state();
// Monitors of EnumDisplayMonitors, pictures by GDI, in physical pixels.
std::shared_ptr<ScreenCapture> make_gdi_screen_capture();
// GetForegroundWindow, the process image name, GetWindowTextW, SetForegroundWindow.
std::shared_ptr<Foreground> make_win32_foreground();
// UI Automation over COM; empty answers where it cannot be created.
std::shared_ptr<Accessibility> make_uia_accessibility();
// One generic credential of the Credential Manager per entry.
std::shared_ptr<CredentialStore> make_credential_manager_store();
// ShellExecuteEx for addresses, SHOpenFolderAndSelectItems for saved files.
std::shared_ptr<SystemOpener> make_shell_opener();
// The Downloads known folder.
std::shared_ptr<UserFolders> make_known_folders();

namespace win {
// Makes the process per-monitor DPI aware (version 2 where the system has it), so window
// queries, monitors, pictures and input all speak physical pixels. Call before the first
// window exists; later calls change nothing.
void make_process_dpi_aware();
}  // namespace win

}  // namespace velmar
