#pragma once
// platform/: the desktop facilities' interfaces and the value types they speak (keys,
// window handles, new files); linux/ and windows/ hold the backends.
//
// The desktop facilities the program uses besides the window framework. Each facility
// is a small interface with its contract in its own header; a backend factory fills
// this record (linux/linux_platform.cpp, the tests' fakes).

#include <memory>

namespace velmar {

class ScreenCapture;    // monitors and their pictures
class Foreground;       // the foreground window: its handle, process, title; activation
class Accessibility;    // the element at a point, the focused element
class InputDevice;      // synthetic pointer and keyboard input
class InputState;       // key and pointer state for the watcher
class Clock;            // wall clock, monotonic clock, sleeping
class CredentialStore;  // the system's secret store
class SystemOpener;     // addresses and folders to the system's default handler
class UserFolders;      // the current user's Downloads folder

struct Platform {
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<Foreground> foreground;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<InputDevice> input;
  std::shared_ptr<InputState> input_state;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<SystemOpener> opener;
  std::shared_ptr<UserFolders> folders;
};

// The real facilities of this desktop.
Platform make_linux_platform();
// The real facilities of the desktop the build targets: defined by the backend that the
// build links (linux/, windows/), so the program names no backend.
Platform make_platform();

}  // namespace velmar
