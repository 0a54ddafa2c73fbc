#pragma once
// Factories of single Linux facilities, for the platform factory and the desktop tests.

#include <chrono>
#include <memory>

namespace velmar {

class Accessibility;
class Clock;
class Foreground;
class InputDevice;
class InputState;
class OwnEscapes;
class ScreenCapture;

std::shared_ptr<Clock> make_system_clock();
// XTest input; each opened connection has its own X connection. The Escape presses it
// sends are noted in `own`, when given.
std::shared_ptr<InputDevice> make_xtest_input(std::shared_ptr<OwnEscapes> own = {});
// XQueryKeymap / XQueryPointer on an X connection of its own, opened at first use. Its
// record of Escape presses leaves out those noted in `own` (give it the input's), so
// they are never taken for the person's.
std::shared_ptr<InputState> make_x11_input_state(std::shared_ptr<OwnEscapes> own = {});
// RandR monitors and MIT-SHM pictures on an X connection of its own.
std::shared_ptr<ScreenCapture> make_x11_screen_capture();
// EWMH foreground window, its process and title.
std::shared_ptr<Foreground> make_x11_foreground();
// AT-SPI over the accessibility bus; answers empty results when there is none. Each query
// answers within its budget, whatever the applications it asks do.
std::shared_ptr<Accessibility> make_atspi_accessibility();
inline constexpr std::chrono::milliseconds kAccessibilityBudget{1500};

}  // namespace velmar
