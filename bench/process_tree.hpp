#pragma once
// A program's process tree as /proc tells it: the web view's helper processes are part of
// what the program costs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace velmar::bench {

// The process and all its descendants, parents first. A child is listed under the thread
// that started it, so every thread's list is read: a helper started from a worker thread
// is a descendant too.
inline std::vector<int> descendants(int pid) {
  std::vector<int> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int c; in >> c;) out.push_back(c);
    }
  }
  return out;
}

// CPU time of the tree in nanoseconds. Each process's own CPU clock counts its ended
// threads too, to the nanosecond; the children a process has reaped count through its
// cutime and cstime, in whole clock ticks (the finest /proc gives for them), so a helper
// that ends inside a window is still counted.
inline double tree_cpu_ns(int pid) {
  const double tick_ns = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double ns = 0;
  for (int p : descendants(pid)) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(p, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
      ns += static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    }
    // Fields after the command's closing parenthesis: state is the 3rd, cutime the 16th.
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n < 16; ++n) fields >> field;
    long long cutime = 0, cstime = 0;
    if (fields >> cutime >> cstime) ns += static_cast<double>(cutime + cstime) * tick_ns;
  }
  return ns;
}

// Waits until the tree has gone quiet: over the last `span` it used under `share` of one
// core and no process came or went (the web view's first paint, caches and helpers are
// done). Looked at every tenth of the span; answers the milliseconds it took, or -1 when
// the deadline passed first.
inline double settle(int pid, std::chrono::milliseconds span = std::chrono::milliseconds(500),
                     double share = 0.01,
                     std::chrono::seconds deadline = std::chrono::seconds(20)) {
  using clock = std::chrono::steady_clock;
  struct Look {
    clock::time_point at;
    double cpu_ns;
    size_t processes;
  };
  const auto t0 = clock::now();
  std::deque<Look> looks;
  while (clock::now() - t0 < deadline) {
    looks.push_back({clock::now(), tree_cpu_ns(pid), descendants(pid).size()});
    while (looks.size() > 1 && looks.back().at - looks[1].at >= span) looks.pop_front();
    const std::chrono::duration<double> over = looks.back().at - looks.front().at;
    const bool same = std::all_of(looks.begin(), looks.end(), [&](const Look& l) {
      return l.processes == looks.front().processes;
    });
    if (over >= span && same &&
        (looks.back().cpu_ns - looks.front().cpu_ns) / 1e9 < share * over.count()) {
      return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    }
    std::this_thread::sleep_for(span / 10);
  }
  return -1;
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
