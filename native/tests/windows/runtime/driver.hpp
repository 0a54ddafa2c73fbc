#pragma once
// The test's side of the test runtime: the control channel's server, one connection per
// process that loaded the runtime, and the copy of velmar.exe in the test folder started
// as a person starts it.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_handles.hpp"
#include "windows/runtime/control.hpp"

namespace velmar::wintest::runtime {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every wait on the program is bounded by this; a busy machine makes Wine slow.
inline constexpr std::chrono::milliseconds kLimit = 60s;

// One process's channel: its events as they came, and requests answered in turn.
class Connection {
 public:
  explicit Connection(win::Handle pipe);
  ~Connection();

  // Runs `op` with `args` in the program's runtime; the answer, or an error text.
  Json request(const std::string& op, Json args = Json::object());
  // The first event named `name` for which `match` holds, waiting up to the limit.
  std::optional<Json> event(const std::string& name,
                            const std::function<bool(const Json&)>& match = nullptr,
                            std::chrono::milliseconds limit = kLimit);
  // Every event named `name` so far.
  std::vector<Json> events(const std::string& name);
  // Whether the process's end of the channel ended within the limit.
  bool ended(std::chrono::milliseconds limit = kLimit);
  DWORD pid();

 private:
  void read();

  win::Handle pipe_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::deque<Json> answers_;
  bool ended_ = false;
  DWORD pid_ = 0;
  int last_id_ = 0;
  std::mutex request_mu_;
  std::thread reader_;
};

// The named pipe every started program connects to.
class ControlServer {
 public:
  ControlServer();
  ~ControlServer();
  const std::wstring& name() const { return name_; }
  // The next process that connected (in order), once it said hello; waits up to the limit.
  std::shared_ptr<Connection> next(std::chrono::milliseconds limit = kLimit);
  // The processes of every connection so far that said hello.
  std::vector<DWORD> pids();

 private:
  void listen();

  std::wstring name_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<Connection>> waiting_;
  std::vector<std::shared_ptr<Connection>> all_;
  bool stopping_ = false;
  std::thread listener_;
};

// The test folder with the copy of velmar.exe and the runtime beside it.
std::filesystem::path test_runtime_folder();

// A started program: its error stream and its end.
class Program {
 public:
  // Starts `exe` with `args` after its path, the error and output streams on a pipe.
  Program(const std::filesystem::path& exe, const std::vector<std::wstring>& args = {});
  ~Program();
  bool started() const { return static_cast<bool>(process_); }
  DWORD pid() const { return pid_; }
  // The exit code once it ended within the limit.
  std::optional<DWORD> ended(std::chrono::milliseconds limit = kLimit);
  // What it wrote to its error and output streams; once it ended, all of it.
  std::string error_stream();

 private:
  win::Handle process_;
  DWORD pid_ = 0;
  win::Handle read_end_;
  std::mutex mu_;
  std::condition_variable drained_;
  std::string output_;
  bool drain_ended_ = false;
  std::thread drain_;
};

// Ends a process that is still running (a test's cleanup).
void end_process(DWORD pid);

}  // namespace velmar::wintest::runtime
