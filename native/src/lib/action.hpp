#pragma once
// One input action as the service sends it, and the key vocabulary of `Key`.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "shell/json.hpp"

namespace velmar {

struct Click {
  int32_t x, y;
};
struct DoubleClick {
  int32_t x, y;
};
struct RightClick {
  int32_t x, y;
};
struct Move {
  int32_t x, y;
};
struct Drag {
  int32_t x, y, x2, y2;
};
struct Type {
  std::string text;
};
struct Key {
  std::string keys;
};
struct Scroll {
  int32_t x, y;
  std::string direction;
  int32_t amount;
};
struct Wait {
  double seconds;
};

using Action = std::variant<Click, DoubleClick, RightClick, Move, Drag, Type, Key, Scroll, Wait>;

// Reads an `Action` or answers the reader's refusal text.
std::expected<Action, std::string> read_action(const JsonIn& value);

}  // namespace velmar
