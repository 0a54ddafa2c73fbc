#pragma once
// One input action as the service sends it, and the key vocabulary of `Key`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/see_act/keys.hpp"
#include "shell/json.hpp"

namespace velmar {

struct Click {
  int32_t x, y;
  bool operator==(const Click&) const = default;
};
struct DoubleClick {
  int32_t x, y;
  bool operator==(const DoubleClick&) const = default;
};
struct RightClick {
  int32_t x, y;
  bool operator==(const RightClick&) const = default;
};
struct Move {
  int32_t x, y;
  bool operator==(const Move&) const = default;
};
struct Drag {
  int32_t x, y, x2, y2;
  bool operator==(const Drag&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::string keys;
  bool operator==(const Key&) const = default;
};
struct Scroll {
  int32_t x, y;
  std::string direction;
  int32_t amount;
  bool operator==(const Scroll&) const = default;
};
struct Wait {
  double seconds;
  bool operator==(const Wait&) const = default;
};

using Action = std::variant<Click, DoubleClick, RightClick, Move, Drag, Type, Key, Scroll, Wait>;

// Reads an `Action` (object or array form) or answers the reader's refusal text.
std::expected<Action, std::string> read_action(const JsonIn& value);

// The variant a tag names, as its index in `Action`.
std::expected<size_t, std::string> visit_action_tag(const JsonIn& tag);

// What a variant reader gets beside the tag: the other members in ascending byte order of
// their names (object form), or the elements after the tag (array form).
using ActionMembers = std::vector<std::pair<std::string_view, const JsonIn*>>;
using ActionFields = std::variant<ActionMembers, std::span<const JsonIn>>;

// The reader of the variant with that index.
std::expected<Action, std::string> visit_variant(size_t variant, const ActionFields& fields);

}  // namespace velmar
