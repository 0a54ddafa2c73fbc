/*
 * Drives the test side of the control channel and starts the program under test. ControlServer's
 * listener thread accepts clients on a named pipe unique to this process and server, and gives
 * each a Connection whose reader thread sorts incoming lines into events and answers; next hands a
 * connection out only once its hello has named its process. Program starts an executable with its
 * standard output and error on an anonymous pipe that a drain thread collects, and ends it on
 * destruction if it is still running. Every blocking wait is bounded by kLimit or by the caller's
 * limit.
 */
#include "windows/runtime/driver.hpp"

#include <atomic>

namespace velmar::wintest::runtime {

namespace {

// The folder of the running executable, read into a MAX_PATH buffer.
std::filesystem::path beside_this() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

// Ends a thread's blocking read of a named pipe whose process is still there, and waits
// for it. An anonymous pipe's read ends with the processes that hold its other end.
void stop_reading(std::thread& reader, HANDLE pipe) {
  // A thread that was never started has nothing to stop.
  if (!reader.joinable()) return;
  // Disconnecting makes the reader's pending ReadFile fail, so its loop ends and the join returns.
  DisconnectNamedPipe(pipe);
  reader.join();
}

}  // namespace

Connection::Connection(win::Handle pipe) : pipe_(std::move(pipe)) {
  // The reader starts at once and uses pipe_, which is already set by the initializer.
  reader_ = std::thread([this] { read(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    // When the reader has already seen the end it is joined directly. The lock is released before
    // stop_reading because read takes mu_ as it finishes, and holding it would block that.
    if (ended_) {
      reader_.join();
      return;
    }
  }
  stop_reading(reader_, pipe_.get());
}

void Connection::read() {
  LineReader reader(pipe_.get());
  while (auto line = reader.next()) {
    std::lock_guard lock(mu_);
    if (line->contains("event")) {
      // The hello event names the process; without a "pid" field it stays 0.
      if (line->at("event") == "hello") pid_ = line->value("pid", 0);
      events_.push_back(std::move(*line));
    } else {
      // Any line without "event" counts as an answer, queued in arrival order.
      answers_.push_back(std::move(*line));
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

Json Connection::request(const std::string& op, Json args) {
  // Requests go one at a time, so at most one answer is awaited and it should be the front of the
  // queue.
  std::lock_guard one_at_a_time(request_mu_);
  // Ids count up from 1 for each connection.
  const int id = ++last_id_;
  args["id"] = id;
  args["op"] = op;
  if (!write_line(pipe_.get(), args)) return {{"error", "the program's channel has ended"}};
  std::unique_lock lock(mu_);
  // The wait ends when the channel has ended, when the front answer carries this id, or after
  // kLimit.
  const bool answered = changed_.wait_for(lock, kLimit, [&] {
    return ended_ || (!answers_.empty() && answers_.front().value("id", 0) == id);
  });
  // An ended channel with no answer queued also gives this error.
  if (!answered || answers_.empty()) return {{"error", "no answer to " + op}};
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<Json> Connection::event(const std::string& name,
                                      const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // Every wake scans all events, including those received before the call; none are removed, so
  // the same event can be found again later. A null match accepts any event of the name.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& e : events_) {
      if (e.at("event") == name && (!match || match(e))) {
        found = e;
        return true;
      }
    }
    // An ended channel stops the wait, with found still empty unless a match was there.
    return ended_;
  });
  return found;
}

DWORD Connection::pid() {
  std::lock_guard lock(mu_);
  return pid_;
}

std::vector<Json> Connection::events(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e.at("event") == name) out.push_back(e);
  }
  return out;
}

bool Connection::ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // True when the channel ends within the limit.
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

ControlServer::ControlServer() {
  // The counter keeps names apart between servers of one process: the second server of process
  // 4812 gets "velmar-test-runtime-4812-2".
  static std::atomic<int> made{0};
  name_ = L"\\\\.\\pipe\\velmar-test-runtime-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++made);
  listener_ = std::thread([this] { listen(); });
}

ControlServer::~ControlServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // A connection of our own wakes the listener from its wait.
  win::Handle wake(CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  // The listener sees stopping_ after that connection and returns; the wake handle closes as the
  // destructor ends.
  listener_.join();
}

void ControlServer::listen() {
  const auto instance = [this] {
    return win::Handle(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr));
  };
  // A failed CreateNamedPipeW gives an empty handle and ends the loop.
  win::Handle pending = instance();
  while (pending) {
    const bool connected =
        ConnectNamedPipe(pending.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    win::Handle pipe = std::move(pending);
    // The next instance is there before anyone hears of this connection, so a process
    // the program starts next always finds one.
    pending = instance();
    std::lock_guard lock(mu_);
    // stopping_ is checked after the connect, so the destructor's own wake connection is dropped,
    // never queued.
    if (stopping_) return;
    // A failed connect drops that instance and waits on the new one.
    if (!connected) continue;
    auto connection = std::make_shared<Connection>(std::move(pipe));
    waiting_.push_back(connection);
    // all_ keeps every connection alive for pids, even after next has handed it out.
    all_.push_back(connection);
    arrived_.notify_all();
  }
}

std::shared_ptr<Connection> ControlServer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!arrived_.wait_for(lock, limit, [&] { return !waiting_.empty(); })) return nullptr;
  auto connection = waiting_.front();
  waiting_.pop_front();
  // Unlocked before waiting for the hello so the listener can queue other connections meanwhile;
  // the limit applies again here, so next may take up to twice it.
  lock.unlock();
  // Known by its process once it said hello.
  if (!connection->event("hello", nullptr, limit)) return nullptr;
  return connection;
}

std::vector<DWORD> ControlServer::pids() {
  std::lock_guard lock(mu_);
  std::vector<DWORD> out;
  for (const auto& c : all_) {
    // A pid of 0 means that connection has not said hello, and it is skipped.
    if (const DWORD pid = c->pid()) out.push_back(pid);
  }
  return out;
}

std::filesystem::path test_runtime_folder() {
  return beside_this() / L"test-runtime";
}

Program::Program(const std::filesystem::path& exe, const std::vector<std::wstring>& args) {
  // The pipe is created inheritable so the child can get its write end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return;
  read_end_.reset(read_raw);
  win::Handle write_end(write_raw);
  // The read end is made non-inheritable, so the child inherits only the write end.
  SetHandleInformation(read_end_.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = write_end.get();
  si.hStdOutput = write_end.get();
  // The executable and each argument are wrapped in double quotes.
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  PROCESS_INFORMATION pi{};
  // Started in its own folder, as from a shortcut.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      exe.parent_path().c_str(), &si, &pi)) {
    // On failure process_ stays empty, so ended gives none and the destructor terminates nothing.
    return;
  }
  process_.reset(pi.hProcess);
  // Only the process handle is kept; the thread handle is closed.
  CloseHandle(pi.hThread);
  pid_ = pi.dwProcessId;
  // The pipe ends when the program's copies of it close.
  drain_ = std::thread([this, write_end = std::move(write_end)]() mutable {
    // The write end is moved in and closed inside the thread, after CreateProcessW has handed it
    // to the child, so the reads end once only the child's copies are gone.
    write_end.reset();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard lock(mu_);
      output_.append(buffer, got);
    }
    std::lock_guard lock(mu_);
    drain_ended_ = true;
    drained_.notify_all();
  });
}

Program::~Program() {
  // Only a process still running is ended, with exit code 1, waiting up to kLimit for it to go.
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), static_cast<DWORD>(kLimit.count()));
  }
  // A process the program started may still hold the stream.
  stop_reading(drain_, read_end_.get());
}

std::optional<DWORD> Program::ended(std::chrono::milliseconds limit) {
  if (!process_ ||
      WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::string Program::error_stream() {
  std::unique_lock lock(mu_);
  // Once it ended, all it wrote is read when its end of the pipe has closed with it (or
  // with a process it handed the pipe to).
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
    // Only after the process has ended is the drain awaited; while it runs, what has arrived so
    // far is returned.
    drained_.wait_for(lock, kLimit, [&] { return drain_ended_; });
  }
  return output_;
}

void end_process(DWORD pid) {
  win::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  // A process that cannot be opened or has already ended is left alone.
  if (!process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return;
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), static_cast<DWORD>(kLimit.count()));
}

}  // namespace velmar::wintest::runtime
