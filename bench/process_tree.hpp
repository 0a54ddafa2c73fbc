#pragma once
// A program's process tree as /proc tells it: the web view's helper processes are part of
// what the program costs.

#include <fstream>
#include <string>
#include <vector>

namespace velmar::bench {

// The process and all its descendants, parents first.
inline std::vector<int> descendants(int pid) {
  std::vector<int> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) +
                     "/children");
    for (int c; in >> c;) out.push_back(c);
  }
  return out;
}

}  // namespace velmar::bench
