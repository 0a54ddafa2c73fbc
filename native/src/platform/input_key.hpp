#pragma once
// The key vocabulary the input facility speaks: Windows virtual-key codes, whatever the
// desktop; a backend maps them to its own keys.

#include <cstdint>

namespace velmar {

// Windows virtual keys that have a name.
namespace vk {
inline constexpr uint32_t BACK = 0x08;
inline constexpr uint32_t TAB = 0x09;
inline constexpr uint32_t RETURN = 0x0D;
inline constexpr uint32_t SHIFT = 0x10;
inline constexpr uint32_t CONTROL = 0x11;
inline constexpr uint32_t MENU = 0x12;
inline constexpr uint32_t ESCAPE = 0x1B;
inline constexpr uint32_t SPACE = 0x20;
inline constexpr uint32_t PRIOR = 0x21;
inline constexpr uint32_t NEXT = 0x22;
inline constexpr uint32_t END = 0x23;
inline constexpr uint32_t HOME = 0x24;
inline constexpr uint32_t LEFT = 0x25;
inline constexpr uint32_t UP = 0x26;
inline constexpr uint32_t RIGHT = 0x27;
inline constexpr uint32_t DOWN = 0x28;
inline constexpr uint32_t DELETE_ = 0x2E;
inline constexpr uint32_t LWIN = 0x5B;
inline constexpr uint32_t F1 = 0x70;
inline constexpr uint32_t F12 = 0x7B;
}  // namespace vk

// One key for the input facility.
struct InputKey {
  enum class Kind : uint8_t {
    named,        // a named key; `code` is its virtual key
    virtual_key,  // a virtual-key code given as a number (ASCII letters and digits)
    character,    // `code` is a Unicode scalar value; the layout's key for it
  };
  Kind kind;
  uint32_t code;

  static InputKey named(uint32_t vk) { return {Kind::named, vk}; }
  static InputKey virtual_key(uint32_t vk) { return {Kind::virtual_key, vk}; }
  static InputKey character(char32_t c) { return {Kind::character, static_cast<uint32_t>(c)}; }
  bool operator==(const InputKey&) const = default;
};

}  // namespace velmar
