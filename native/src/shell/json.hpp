#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace velmar {

// Values the program writes keep their keys in insertion order: several answers and
// events are specified key by key.
using Json = nlohmann::ordered_json;

// Values the program reads: members sorted by name (byte order), a repeated name keeps
// its last value. The action reader relies on both properties.
using JsonIn = nlohmann::json;

// The deepest nesting of arrays and objects a call's arguments may have; the arguments
// object itself is the first level. Copying and writing JSON recurse once per level, so
// a deeper payload is refused where it arrives, before anything copies it.
inline constexpr size_t kMaxArgumentDepth = 128;

// Whether arrays and objects nest deeper than `limit` levels in `value` (a scalar has no
// level). Walks without recursion, stopping at the first level too deep.
bool nested_deeper_than(const JsonIn& value, size_t limit);

// The answer to a call whose arguments nest deeper than kMaxArgumentDepth.
std::string too_deep_text();

inline Json to_out(const JsonIn& v) {
  return Json::parse(v.dump());
}

}  // namespace velmar
