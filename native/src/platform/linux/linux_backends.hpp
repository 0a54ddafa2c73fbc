#pragma once
// Factories of single Linux facilities, for the platform factory and the desktop tests.

#include <memory>

namespace velmar {

class Clock;
class InputDevice;
class InputState;

std::shared_ptr<Clock> make_system_clock();
// XTest input; each opened connection has its own X connection.
std::shared_ptr<InputDevice> make_xtest_input();
// XQueryKeymap / XQueryPointer on an X connection of its own, opened at first use.
std::shared_ptr<InputState> make_x11_input_state();

}  // namespace velmar
