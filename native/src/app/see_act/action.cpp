/*
 * Turns one JSON action into an `Action`, from either an object whose "type" member names the
 * variant and whose other members are its fields by name, or an array whose first element names it
 * and whose other elements are its fields by position. read_action splits off the tag, and
 * visit_action_tag turns it into an index into kTags. visit_variant uses that same index to pick a
 * reader, which checks the fields against the variant's VariantShape and builds the struct from
 * them. Every refusal comes back as text in the expected's error.
 */
#include "app/see_act/action.hpp"

#include <array>
#include <optional>
#include <tuple>

#include "app/host/json_reader.hpp"

namespace velmar {

namespace {

// In the order of the alternatives of `Action`: visit_action_tag answers a position here, and
// visit_variant uses it both as the variant index and as the index into its own table, so all
// three orders must agree.
constexpr std::array<std::string_view, 9> kTags{
    "click", "double_click", "right_click", "move", "drag", "type", "key", "scroll", "wait",
};

template <class T>
using FieldReader = std::expected<T, std::string> (*)(const JsonIn&);

// The fields of one variant: names and types in the variant's order, and the expectation
// named by a short array.
template <class... Ts>
struct VariantShape {
  std::array<std::string_view, sizeof...(Ts)> names;
  std::tuple<FieldReader<Ts>...> readers;
  std::string_view short_array;  // "struct variant Action::Click with 2 elements"
};

template <class... Ts>
constexpr size_t field_count(const VariantShape<Ts...>&) {
  return sizeof...(Ts);
}

// Reads field `I` from `value` into `out`; answers the reader's error.
template <size_t I, class Tuple, class Readers>
std::expected<void, std::string> read_one(Tuple& out, const Readers& readers, const JsonIn& value) {
  auto v = std::get<I>(readers)(value);
  if (!v) return std::unexpected(std::move(v.error()));
  std::get<I>(out) = std::move(*v);
  return {};
}

template <class Tuple, class Readers, size_t... Is>
std::expected<void, std::string> read_at(size_t i, Tuple& out, const Readers& readers,
                                         const JsonIn& value, std::index_sequence<Is...>) {
  // Turns the runtime `i` into the compile-time index std::get needs: the fold tries each index
  // and stops at the first match through `||`; an `i` of N or more matches none and leaves `r` as
  // success, so callers keep `i` below N.
  std::expected<void, std::string> r;
  ((i == Is ? (r = read_one<Is>(out, readers, value), true) : false) || ...);
  return r;
}

template <class... Ts>
std::expected<std::tuple<Ts...>, std::string> read_fields(const VariantShape<Ts...>& shape,
                                                          const ActionFields& fields) {
  constexpr size_t N = sizeof...(Ts);
  constexpr auto seq = std::index_sequence_for<Ts...>{};
  // One optional per field, so fields can be stored in whatever order the members arrive and the
  // tuple is built only at the end.
  std::tuple<std::optional<Ts>...> got;

  if (const auto* members = std::get_if<ActionMembers>(&fields)) {
    std::array<bool, N> seen{};
    // Members come in name order and each is read as soon as it is matched, so for a Click given
    // {"x": "a"} the bad type of x is answered, not the missing y.
    for (const auto& [name, value] : *members) {
      size_t i = 0;
      while (i < N && shape.names[i] != name) ++i;
      if (i == N) continue;  // not a field of this variant: never examined
      if (seen[i]) return std::unexpected(duplicate_field(name));
      seen[i] = true;
      if (auto r = read_at(i, got, shape.readers, *value, seq); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Checked in the variant's order only after every member is read: {"x": 1} for a Click answers
    // missing_field("y").
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) return std::unexpected(missing_field(shape.names[i]));
    }
  } else {
    const auto elements = std::get<std::span<const JsonIn>>(fields);
    for (size_t i = 0; i < N; ++i) {
      // Here `i` equals the number of elements given: ["click", 5] leaves one element, so the
      // answer is invalid_length(1, "struct variant Action::Click with 2 elements").
      if (i >= elements.size()) return std::unexpected(invalid_length(i, shape.short_array));
      if (auto r = read_at(i, got, shape.readers, elements[i], seq); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Extra elements are refused only after the first N are read, so a type error among those
    // wins; ["click", 1, 2, 3] answers invalid_length(3, "2 elements in sequence").
    if (elements.size() > N) {
      return std::unexpected(
          invalid_length(elements.size(), N == 1 ? std::string("1 element in sequence")
                                                 : std::to_string(N) + " elements in sequence"));
    }
  }
  // Every optional is filled here: the object branch returned unless each field was seen and read,
  // and the array branch read all N.
  return std::apply([](auto&... v) { return std::tuple<Ts...>(std::move(*v)...); }, got);
}

constexpr FieldReader<int32_t> i32 = read_i32;
constexpr FieldReader<double> f64 = read_f64;
constexpr FieldReader<std::string> str = read_string;

// Each shape lists its struct's members in declaration order, since visit_with builds the struct
// from the values by position.
const VariantShape<int32_t, int32_t> kClick{
    {"x", "y"}, {i32, i32}, "struct variant Action::Click with 2 elements"};
const VariantShape<int32_t, int32_t> kDoubleClick{
    {"x", "y"}, {i32, i32}, "struct variant Action::DoubleClick with 2 elements"};
const VariantShape<int32_t, int32_t> kRightClick{
    {"x", "y"}, {i32, i32}, "struct variant Action::RightClick with 2 elements"};
const VariantShape<int32_t, int32_t> kMove{
    {"x", "y"}, {i32, i32}, "struct variant Action::Move with 2 elements"};
const VariantShape<int32_t, int32_t, int32_t, int32_t> kDrag{
    {"x", "y", "x2", "y2"}, {i32, i32, i32, i32}, "struct variant Action::Drag with 4 elements"};
const VariantShape<std::string> kType{
    {"text"}, {str}, "struct variant Action::Type with 1 element"};
const VariantShape<std::string> kKey{{"keys"}, {str}, "struct variant Action::Key with 1 element"};
const VariantShape<int32_t, int32_t, std::string, int32_t> kScroll{
    {"x", "y", "direction", "amount"},
    {i32, i32, str, i32},
    "struct variant Action::Scroll with 4 elements"};
const VariantShape<double> kWait{{"seconds"}, {f64}, "struct variant Action::Wait with 1 element"};

// Builds variant V from the fields read with `shape`.
template <class V, class Shape>
std::expected<Action, std::string> visit_with(const Shape& shape, const ActionFields& fields) {
  auto f = read_fields(shape, fields);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::apply([](auto&&... v) { return Action(V{std::move(v)...}); }, std::move(*f));
}

std::expected<Action, std::string> visit_click(const ActionFields& f) {
  return visit_with<Click>(kClick, f);
}
std::expected<Action, std::string> visit_double_click(const ActionFields& f) {
  return visit_with<DoubleClick>(kDoubleClick, f);
}
std::expected<Action, std::string> visit_right_click(const ActionFields& f) {
  return visit_with<RightClick>(kRightClick, f);
}
std::expected<Action, std::string> visit_move(const ActionFields& f) {
  return visit_with<Move>(kMove, f);
}
std::expected<Action, std::string> visit_drag(const ActionFields& f) {
  return visit_with<Drag>(kDrag, f);
}
std::expected<Action, std::string> visit_type(const ActionFields& f) {
  return visit_with<Type>(kType, f);
}
std::expected<Action, std::string> visit_key(const ActionFields& f) {
  return visit_with<Key>(kKey, f);
}
std::expected<Action, std::string> visit_scroll(const ActionFields& f) {
  return visit_with<Scroll>(kScroll, f);
}
std::expected<Action, std::string> visit_wait(const ActionFields& f) {
  return visit_with<Wait>(kWait, f);
}

}  // namespace

std::expected<size_t, std::string> visit_action_tag(const JsonIn& tag) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, kTags));
}

std::expected<Action, std::string> visit_variant(size_t variant, const ActionFields& fields) {
  using Visit = std::expected<Action, std::string> (*)(const ActionFields&);
  static constexpr std::array<Visit, 9> kVisit{
      visit_click, visit_double_click, visit_right_click, visit_move, visit_drag,
      visit_type,  visit_key,          visit_scroll,      visit_wait,
  };
  // `at` throws std::out_of_range for an index of 9 or more; indices from visit_action_tag are
  // always below 9.
  return kVisit.at(variant)(fields);
}

std::expected<Action, std::string> read_action(const JsonIn& value) {
  if (value.is_object()) {
    // The object keeps its members in ascending byte order of their names.
    const JsonIn* tag = nullptr;
    ActionMembers rest;
    rest.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "type") {
        tag = &*it;
      } else {
        rest.emplace_back(it.key(), &*it);
      }
    }
    if (!tag) return std::unexpected(missing_field("type"));
    auto variant = visit_action_tag(*tag);
    if (!variant) return std::unexpected(std::move(variant.error()));
    return visit_variant(*variant, rest);
  }
  if (value.is_array()) {
    // An empty array has no tag and is answered like an object without "type".
    if (value.empty()) return std::unexpected(missing_field("type"));
    const auto& items = value.get_ref<const JsonIn::array_t&>();
    auto variant = visit_action_tag(items.front());
    if (!variant) return std::unexpected(std::move(variant.error()));
    // The fields are the elements after the tag, seen through a span over the array's own storage.
    return visit_variant(*variant, std::span<const JsonIn>(items).subspan(1));
  }
  return std::unexpected(invalid_type(value, "internally tagged enum Action"));
}

}  // namespace velmar
