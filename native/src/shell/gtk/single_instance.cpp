#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmar::shell::gtk {

namespace {

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// A folder the user alone owns and may enter.
std::expected<void, std::string> check_private_folder(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir));
  }
  return {};
}

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

std::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`: false when the deadline passes first.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the send or receive then tells what failed
  }
}

// The later start's side of the hand-over: sends `message`, then waits for the answer.
shell::Answer hand_over_on(int fd, const std::string& message, Clock::time_point deadline) {
  const char* data = message.data();
  size_t size = message.size();
  while (size > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return shell::Answer::silent;
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return shell::Answer::closed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return shell::Answer::silent;
    char answer = 0;
    const ssize_t n = recv(fd, &answer, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 && answer == shell::kTakenByte ? shell::Answer::taken : shell::Answer::closed;
  }
}

// Connects to the holder's socket; nothing when it refuses, or never accepts before the
// deadline.
Fd connect_holder(const sockaddr_un& addr, Clock::time_point deadline) {
  // The running instance may still be binding its socket: a few refusals are waited out.
  for (int refusals = 0; refusals < 10 && Clock::now() < deadline;) {
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return {};
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s;
    // A full queue (EAGAIN) is waited out to the deadline; anything else counts as refused.
    if (errno != EAGAIN && errno != EINTR) ++refusals;
    usleep(50'000);
  }
  return {};
}

// A peer of the running instance whose hand-over is still arriving.
struct Peer {
  std::shared_ptr<Fd> conn;
  Clock::time_point deadline;
  std::string got;  // the length, then the body as far as it came
  size_t want = 4;  // how much of `got` makes the message whole, as far as it is known
};

enum class Read { more, whole, drop };

// Reads what `peer` has sent so far.
Read read_peer(Peer& peer) {
  char buffer[64 * 1024];
  for (;;) {
    const size_t room = std::min(sizeof buffer, peer.want - peer.got.size());
    const ssize_t n = recv(peer.conn->get(), buffer, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Read::more;
    if (n <= 0) return Read::drop;
    peer.got.append(buffer, static_cast<size_t>(n));
    if (peer.got.size() < peer.want) continue;
    if (peer.want > 4) return Read::whole;
    char head[4];
    std::memcpy(head, peer.got.data(), 4);
    // Checked before anything is kept for it.
    const auto size = shell::hand_over_length(head);
    if (!size) return Read::drop;
    peer.want = 4 + *size;
    if (*size == 0) return Read::whole;
  }
}

}  // namespace

std::expected<std::string, std::string> instance_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    if (check_private_folder(run)) return std::string(run);
  }
  const std::string dir = fmt::format("/tmp/velmar-{}", geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir));
  if (auto ok = check_private_folder(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

SingleInstance::SingleInstance(std::string socket_path, Fd lock, Fd listener)
    : socket_path_(std::move(socket_path)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SingleInstance::~SingleInstance() {
  release();
}

auto SingleInstance::claim(const std::string& identifier, const HandOver& hand,
                           std::chrono::milliseconds wait)
    -> std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> {
  auto dir = instance_folder();
  if (!dir) return std::unexpected(dir.error());
  const std::string base = *dir + "/" + identifier;
  const std::string sock_path = base + ".sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::unexpected(addr.error());

  Fd lock(open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text(base + ".lock"));

  if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // Ours: whatever socket is there is left from an instance that ended.
    unlink(sock_path.c_str());
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected(errno_text("socket"));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return std::unexpected(errno_text(sock_path));
    }
    chmod(sock_path.c_str(), 0600);
    if (listen(listener.get(), SOMAXCONN) != 0) return std::unexpected(errno_text("listen"));
    return std::pair{Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(
                                           sock_path, std::move(lock), std::move(listener)))};
  }

  // Claimed: hand over to the running instance, if it can be reached.
  const auto deadline = Clock::now() + wait;
  Fd conn = connect_holder(*addr, deadline);
  if (!conn || !same_user(conn.get())) return std::pair{Outcome::unreachable, nullptr};
  const shell::Answer answer = hand_over_on(conn.get(), encode_hand_over(hand), deadline);
  return std::pair{shell::later_start_ends(answer) ? Outcome::handed_over : Outcome::unreachable,
                   nullptr};
}

void SingleInstance::serve(Deliver deliver) {
  thread_ = std::thread([this, deliver = std::move(deliver)] { serve_loop(deliver); });
}

// One thread reads every peer as its bytes come, each until its own deadline: there is no
// number of idle peers that keeps a real one out.
void SingleInstance::serve_loop(const Deliver& deliver) {
  std::vector<Peer> peers;
  std::vector<pollfd> p;
  bool accepting = true;
  for (;;) {
    p.assign({{listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0},
              {wake_.get(), POLLIN, 0}});
    auto nearest = Clock::time_point::max();
    for (const auto& peer : peers) {
      p.push_back({peer.conn->get(), POLLIN, 0});
      nearest = std::min(nearest, peer.deadline);
    }
    int timeout = -1;
    if (!accepting) timeout = 100;  // out of descriptors: try again soon
    if (!peers.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now());
      const int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
    if (p[1].revents) break;

    const auto now = Clock::now();
    std::vector<Peer> waiting;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      const Read r = p[2 + i].revents ? read_peer(peer) : Read::more;
      if (r == Read::whole) {
        if (auto hand = decode_hand_over(peer.got.substr(4))) {
          deliver(std::move(*hand), [conn = peer.conn] {
            (void)send(conn->get(), &shell::kTakenByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          });
        }
      } else if (r == Read::more && now < peer.deadline) {
        waiting.push_back(std::move(peer));
      }
      // Otherwise the connection closes here, unanswered.
    }
    peers = std::move(waiting);

    accepting = true;
    // A bounded number a round, so a flood of connections leaves the others read.
    for (int round = 0; round < 64; ++round) {
      Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // The peer nearest its deadline makes room for the next one.
          if (peers.empty()) {
            accepting = false;
            break;
          }
          peers.erase(std::min_element(
              peers.begin(), peers.end(),
              [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; }));
          continue;
        }
        break;  // EAGAIN: none left waiting
      }
      if (!same_user(conn.get())) continue;
      peers.push_back(
          {std::make_shared<Fd>(std::move(conn)), Clock::now() + shell::kPeerReadLimit, {}, 4});
    }
  }
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listener_) {
    listener_.reset();
    unlink(socket_path_.c_str());
  }
  lock_.reset();
}

}  // namespace velmar::shell::gtk
