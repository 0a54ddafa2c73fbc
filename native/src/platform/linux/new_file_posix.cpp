#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/new_file.hpp"

namespace velmar {

namespace {

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

std::expected<Written, std::error_code> write_new_file(const std::filesystem::path& path,
                                                       const std::vector<uint8_t>& bytes) {
  FdCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    if (errno == EEXIST) return Written::taken;
    return last_error();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  if (::close(file.release()) != 0) return last_error();
  return Written::ok;
}

}  // namespace velmar
