#pragma once
// Synthetic pointer and keyboard input, one connection per action.
//
// Threads: any thread but the event-loop thread; a connection is used by the thread that
// opened it. Every call blocks until the desktop has taken the input. Errors are display
// texts, worded "simulating input failed: ({detail})" or "you tried to simulate invalid
// input: ({detail})".

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/input_key.hpp"
#include "platform/input_state.hpp"

namespace velmar {

enum class MouseButton { left, right };
enum class KeyMotion { press, release, click };  // click: press then release
enum class ScrollAxis { vertical, horizontal };

class InputConnection {
 public:
  // Closing releases every key this connection still holds down; mouse buttons stay as
  // they are.
  virtual ~InputConnection() = default;

  // The pointer to that absolute point, physical pixels of the desktop; answers where it
  // came to rest, which the desktop keeps on its screens.
  virtual std::expected<PointerPosition, std::string> move_to(int32_t x, int32_t y) = 0;
  virtual std::expected<void, std::string> button(MouseButton button, KeyMotion motion) = 0;
  // One wheel turn of `steps` notches: vertical positive scrolls down, horizontal positive
  // scrolls right.
  virtual std::expected<void, std::string> scroll(int32_t steps, ScrollAxis axis) = 0;
  virtual std::expected<void, std::string> key(const InputKey& key, KeyMotion motion) = 0;
  // Enters UTF-8 text character by character whatever the keyboard layout; a tab goes as
  // the Tab key, a line feed as Enter. A NUL character fails with null_byte_text().
  virtual std::expected<void, std::string> text(std::string_view utf8) = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<std::unique_ptr<InputConnection>, std::string> open() = 0;
};

inline std::string input_failed_text(std::string_view detail) {
  return "simulating input failed: (" + std::string(detail) + ")";
}
inline std::string invalid_input_text(std::string_view detail) {
  return "you tried to simulate invalid input: (" + std::string(detail) + ")";
}
inline std::string null_byte_text() {
  return invalid_input_text("the text contained a null byte");
}

}  // namespace velmar
