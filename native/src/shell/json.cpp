/*
 * Checks how deeply a parsed argument value nests, using an explicit stack of (node, level) pairs
 * instead of recursion, and builds the refusal text that names kMaxArgumentDepth.
 */
#include "shell/json.hpp"

#include <fmt/format.h>
#include <utility>
#include <vector>

namespace velmar {

bool nested_deeper_than(const JsonIn& value, size_t limit) {
  std::vector<std::pair<const JsonIn*, size_t>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    const auto [v, depth] = open.back();
    open.pop_back();
    // Example: with limit 1, {"a":[1]} puts the object at level 1 and the array at level 2, so
    // popping the array answers true.
    if (depth > limit) return true;
    for (const auto& child : *v) {
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::string too_deep_text() {
  return fmt::format("the call's arguments nest deeper than {} levels", kMaxArgumentDepth);
}

}  // namespace velmar
