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
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// Waits until `fd` is ready for `events`, or fails when the deadline passes or `wake`
// (when given) is signalled.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                int wake = -1) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = poll(p, wake < 0 ? 1 : 2, static_cast<int>(left.count()));
    if (n > 0) return p[1].revents == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, size_t size, std::chrono::steady_clock::time_point dl) {
  while (size > 0) {
    if (!wait_ready(fd, POLLOUT, dl)) return false;
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, size_t size, std::chrono::steady_clock::time_point dl,
              int wake = -1) {
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, dl, wake)) return false;
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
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
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(errno_text("socket"));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return std::unexpected(errno_text(sock_path));
    }
    chmod(sock_path.c_str(), 0600);
    if (listen(listener.get(), 8) != 0) return std::unexpected(errno_text("listen"));
    return std::pair{Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(
                                           sock_path, std::move(lock), std::move(listener)))};
  }

  // Claimed: hand over to the running instance, if it can be reached.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Fd conn;
  for (int attempt = 0; attempt < 10 && !conn; ++attempt) {
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(errno_text("socket"));
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      conn = std::move(s);
      break;
    }
    // The running instance may still be binding its socket.
    usleep(50'000);
  }
  if (!conn || !same_user(conn.get())) return std::pair{Outcome::unreachable, nullptr};
  const std::string message = encode_hand_over(hand);
  if (write_all(conn.get(), message.data(), message.size(), deadline)) {
    char taken = 0;
    (void)read_all(conn.get(), &taken, 1, deadline);
  }
  return std::pair{Outcome::handed_over, nullptr};
}

void SingleInstance::serve(Deliver deliver) {
  thread_ = std::thread([this, deliver = std::move(deliver)] { serve_loop(deliver); });
}

void SingleInstance::serve_loop(Deliver deliver) {
  PeerThreads peers;
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    auto conn = std::make_shared<Fd>(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!*conn || !same_user(conn->get())) continue;
    (void)peers.start([conn, deliver, wake = wake_.get()] { serve_peer(conn, deliver, wake); });
  }
  peers.join_all();  // the wake ends their reads
}

void SingleInstance::serve_peer(const std::shared_ptr<Fd>& conn, const Deliver& deliver, int wake) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char head[4];
  if (!read_all(conn->get(), head, 4, deadline, wake)) return;
  const auto size = hand_over_length(head);
  if (!size) return;
  std::string body(*size, '\0');
  if (!read_all(conn->get(), body.data(), *size, deadline, wake)) return;
  auto hand = decode_hand_over(body);
  if (!hand) return;
  deliver(std::move(*hand), [conn] {
    const char taken = 1;
    (void)send(conn->get(), &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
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
