#pragma once
// A program's process tree as /proc tells it: the web view's helper processes are part of
// what the program costs.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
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

// CPU time of every live thread of the tree in nanoseconds, from the scheduler's own
// account (schedstat), which is exact where utime/stime count whole clock ticks.
inline double tree_cpu_ns(int pid) {
  double ns = 0;
  for (int p : descendants(pid)) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(p) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
  }
  return ns;
}

// The distinct physical pages resident in the tree's memory, in kB: a page shared by
// several of its processes counts once, one shared with processes outside counts whole.
// Needs the physical frame numbers of /proc/PID/pagemap (root); -1 without them.
inline long tree_distinct_kb(int pid) {
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_set<uint64_t> frames;
  bool any_frame = false;
  for (int p : descendants(pid)) {
    const std::string dir = "/proc/" + std::to_string(p);
    const int fd = open((dir + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::ifstream maps(dir + "/maps");
    std::vector<uint64_t> entries;
    for (std::string line; std::getline(maps, line);) {
      uint64_t lo = 0, hi = 0;
      char dash = 0;
      std::istringstream range(line);
      if (!(range >> std::hex >> lo >> dash >> hi) || hi <= lo) continue;
      if (line.find("[vsyscall]") != std::string::npos) continue;
      const size_t n = (hi - lo) / page;
      entries.resize(n);
      const auto bytes = static_cast<ssize_t>(n * sizeof(uint64_t));
      if (pread(fd, entries.data(), bytes, static_cast<off_t>(lo / page * sizeof(uint64_t))) !=
          bytes) {
        continue;
      }
      for (uint64_t e : entries) {
        if (!(e >> 63)) continue;  // not present
        const uint64_t frame = e & ((uint64_t{1} << 55) - 1);
        if (frame == 0) continue;  // frame numbers withheld
        any_frame = true;
        frames.insert(frame);
      }
    }
    close(fd);
  }
  return any_frame ? static_cast<long>(frames.size() * page / 1024) : -1;
}

}  // namespace velmar::bench
