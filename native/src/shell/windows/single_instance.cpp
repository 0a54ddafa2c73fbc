#include "shell/windows/single_instance.hpp"

#include <windows.h>

#include <sddl.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/windows/wide_text.hpp"

namespace velmar::shell::windows {

namespace {

using Clock = std::chrono::steady_clock;
using win::Handle;

constexpr DWORD kPipeBuffer = 64 * 1024;

std::string last_error(std::string_view what) {
  return fmt::format("{}: {}", what, win::system_error_text(GetLastError()));
}

// The SID of the user a process runs as, as text ("S-1-5-21-…"); empty when unknown.
std::wstring process_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  win::LocalMemory<wchar_t> owned(text);
  return text;
}

std::wstring user_sid_of_pid(ULONG pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  return process_user_sid(process.get());
}

// A security descriptor that grants this user alone everything.
class OwnerOnly {
 public:
  explicit OwnerOnly(const std::wstring& sid) {
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                             nullptr)) {
      sd_.reset(sd);
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = sd;
      attributes_.bInheritHandle = FALSE;
    }
  }
  SECURITY_ATTRIBUTES* get() { return sd_ ? &attributes_ : nullptr; }
  explicit operator bool() const { return sd_ != nullptr; }

 private:
  win::LocalMemory<void> sd_;
  SECURITY_ATTRIBUTES attributes_{};
};

Handle new_pipe_instance(const std::wstring& name, OwnerOnly& security, bool first) {
  return Handle(CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get()));
}

enum class Io { done, timed_out, failed };

// One overlapped read or write of the whole buffer, abandoned at the deadline or when
// `stop` is set.
Io transfer(HANDLE pipe, char* data, DWORD size, bool write, Clock::time_point deadline,
            HANDLE stop = nullptr) {
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return Io::failed;
  while (size > 0) {
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    ResetEvent(done.get());
    DWORD n = 0;
    const BOOL ok =
        write ? WriteFile(pipe, data, size, &n, &ov) : ReadFile(pipe, data, size, &n, &ov);
    if (!ok) {
      if (GetLastError() != ERROR_IO_PENDING) return Io::failed;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const HANDLE waits[2] = {done.get(), stop};
      const DWORD r = WaitForMultipleObjects(
          stop ? 2 : 1, waits, FALSE, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
      if (r != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        // Cancelled, or done meanwhile: either way the wait is over.
        GetOverlappedResult(pipe, &ov, &n, TRUE);
        return r == WAIT_TIMEOUT ? Io::timed_out : Io::failed;
      }
      if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) return Io::failed;
    }
    if (n == 0) return Io::failed;
    data += n;
    size -= n;
  }
  return Io::done;
}

// The later start's side of the hand-over: sends `message`, then waits for the answer.
shell::Answer hand_over_on(HANDLE pipe, std::string message, Clock::time_point deadline) {
  const Io sent =
      transfer(pipe, message.data(), static_cast<DWORD>(message.size()), true, deadline);
  if (sent == Io::timed_out) return shell::Answer::silent;
  if (sent == Io::failed) return shell::Answer::closed;
  char answer = 0;
  const Io read = transfer(pipe, &answer, 1, false, deadline);
  if (read == Io::timed_out) return shell::Answer::silent;
  return read == Io::done && answer == shell::kTakenByte ? shell::Answer::taken
                                                         : shell::Answer::closed;
}

// Each peer read on a thread of its own, as many as come, each until its deadline, so that
// idle ones hold back no other. Finished threads are joined when the next one starts, the
// others by join_all (their reads must end by then: the caller wakes them).
class PeerThreads {
 public:
  PeerThreads() = default;
  PeerThreads(const PeerThreads&) = delete;
  PeerThreads& operator=(const PeerThreads&) = delete;
  ~PeerThreads() { join_all(); }

  // Runs `serve` on a new thread; false when no thread can be started.
  bool start(std::function<void()> serve) {
    std::erase_if(peers_, [](Peer& p) {
      if (!*p.done) return false;
      p.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([done, serve = std::move(serve)] {
        serve();
        *done = true;
      });
      peers_.push_back({std::move(done), std::move(thread)});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  void join_all() {
    for (auto& p : peers_) p.thread.join();
    peers_.clear();
  }

 private:
  struct Peer {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Peer> peers_;
};

}  // namespace

auto SingleInstance::names_for(const std::string& identifier) -> std::expected<Names, std::string> {
  for (char c : identifier) {
    // The identifier becomes part of object names: no separators, nothing unprintable.
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(
          fmt::format("the identifier {:?} cannot name an instance", identifier));
    }
  }
  if (identifier.empty()) return std::unexpected(std::string("the identifier is empty"));
  Names n;
  n.sid = process_user_sid(GetCurrentProcess());
  if (n.sid.empty()) return std::unexpected(last_error("reading this process's user"));
  const std::wstring base = win::to_wide(identifier) + L"-" + n.sid;
  n.mutex = L"Local\\" + base;
  n.pipe = L"\\\\.\\pipe\\" + base;
  return n;
}

namespace {

// Connects to the running instance's pipe; it may be between two pipe instances or busy.
Handle connect_pipe(const std::wstring& name, Clock::time_point deadline) {
  for (int attempt = 0; attempt < 10 && Clock::now() < deadline; ++attempt) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
    if (pipe) return pipe;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(name.c_str(), 500);
    } else {
      Sleep(50);
    }
  }
  return {};
}

}  // namespace

SingleInstance::SingleInstance(std::wstring sid, std::wstring pipe_name, win::Handle mutex,
                               win::Handle first_pipe)
    : sid_(std::move(sid)),
      pipe_name_(std::move(pipe_name)),
      mutex_(std::move(mutex)),
      pipe_(std::move(first_pipe)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SingleInstance::~SingleInstance() {
  release();
}

auto SingleInstance::claim(const std::string& identifier, const HandOver& hand,
                           std::chrono::milliseconds wait)
    -> std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> {
  auto names = names_for(identifier);
  if (!names) return std::unexpected(names.error());
  return claim(*names, hand, wait);
}

auto SingleInstance::claim(const Names& names, const HandOver& hand, std::chrono::milliseconds wait)
    -> std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> {
  OwnerOnly security(names.sid);
  if (!security) return std::unexpected(last_error("building the instance's security"));

  Handle mutex(CreateMutexW(security.get(), FALSE, names.mutex.c_str()));
  const DWORD mutex_error = GetLastError();
  if (mutex && mutex_error != ERROR_ALREADY_EXISTS) {
    // Ours. A pipe of that name made by anyone else is refused by the first-instance flag;
    // then this instance runs without serving later starts.
    Handle pipe = new_pipe_instance(names.pipe, security, true);
    return std::pair{Outcome::primary,
                     std::unique_ptr<SingleInstance>(new SingleInstance(
                         names.sid, names.pipe, std::move(mutex), std::move(pipe)))};
  }
  if (!mutex && mutex_error != ERROR_ACCESS_DENIED) {
    return std::unexpected(
        fmt::format("creating the instance's mutex: {}", win::system_error_text(mutex_error)));
  }

  // Claimed: hand over to the running instance, if it can be reached.
  const auto deadline = Clock::now() + wait;
  Handle pipe = connect_pipe(names.pipe, deadline);
  if (!pipe) return std::pair{Outcome::unreachable, nullptr};
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || user_sid_of_pid(server) != names.sid) {
    return std::pair{Outcome::unreachable, nullptr};
  }
  // The running instance brings its window forward: allow it to take the foreground.
  AllowSetForegroundWindow(server);
  const shell::Answer answer = hand_over_on(pipe.get(), encode_hand_over(hand), deadline);
  return std::pair{shell::later_start_ends(answer) ? Outcome::handed_over : Outcome::unreachable,
                   nullptr};
}

void SingleInstance::serve(Deliver deliver) {
  if (!pipe_ || !stop_) return;
  thread_ = std::thread([this, deliver = std::move(deliver)] { serve_loop(deliver); });
}

void SingleInstance::serve_loop(const Deliver& deliver) {
  OwnerOnly security(sid_);
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) return;
  PeerThreads peers;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ResetEvent(connected.get());
    bool ready = ConnectNamedPipe(pipe_.get(), &ov) != FALSE;
    if (!ready) {
      const DWORD e = GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (e == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {connected.get(), stop_.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe_.get(), &ov);
          DWORD n = 0;
          GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
          break;
        }
        DWORD n = 0;
        ready = GetOverlappedResult(pipe_.get(), &ov, &n, FALSE) != FALSE;
      }
    }
    // The next client finds a fresh instance while this one is read on its own thread.
    auto conn = std::make_shared<Handle>(std::move(pipe_));
    pipe_ = new_pipe_instance(pipe_name_, security, false);
    if (ready) {
      (void)peers.start([this, conn, deliver] { serve_peer(conn, deliver); });
    }
    if (!pipe_) break;
  }
  peers.join_all();  // the stop event ends their reads
}

void SingleInstance::serve_peer(const std::shared_ptr<win::Handle>& conn, const Deliver& deliver) {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(conn->get(), &client) || user_sid_of_pid(client) != sid_) {
    return;
  }
  const auto deadline = Clock::now() + shell::kPeerReadLimit;
  char head[4];
  if (transfer(conn->get(), head, 4, false, deadline, stop_.get()) != Io::done) return;
  // Checked before anything is allocated for it.
  const auto size = hand_over_length(head);
  if (!size) return;
  std::string body(*size, '\0');
  if (transfer(conn->get(), body.data(), *size, false, deadline, stop_.get()) != Io::done) return;
  auto hand = decode_hand_over(body);
  if (!hand) return;
  deliver(std::move(*hand), [conn] {
    char taken = shell::kTakenByte;
    (void)transfer(conn->get(), &taken, 1, true, Clock::now() + shell::kPeerReadLimit);
  });
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    SetEvent(stop_.get());
    thread_.join();
  }
  pipe_.reset();
  mutex_.reset();
}

}  // namespace velmar::shell::windows
