#pragma once

#include <nlohmann/json.hpp>

namespace velmar {

// Values the program writes keep their keys in insertion order: several answers and
// events are specified key by key.
using Json = nlohmann::ordered_json;

// Values the program reads: members sorted by name (byte order), a repeated name keeps
// its last value. The action reader relies on both properties.
using JsonIn = nlohmann::json;

inline Json to_out(const JsonIn& v) {
  return Json::parse(v.dump());
}

}  // namespace velmar
