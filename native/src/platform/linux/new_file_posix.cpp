/*
 * Creates a file only where no name exists yet, writes it out in full, and then either keeps it by
 * closing it or removes it. create answers nullopt when the name is taken and an errno error code
 * for any other failure, and the Handle closes a descriptor still open when it is destroyed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/new_file.hpp"

namespace velmar {

namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

struct NewFile::Handle {
  int fd = -1;
  std::filesystem::path path;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

NewFile::NewFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

std::expected<std::optional<NewFile>, std::error_code> NewFile::create(
    const std::filesystem::path& path) {
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  // O_EXCL with O_CREAT fails with EEXIST instead of truncating an existing file, and O_NOFOLLOW
  // refuses a symbolic link as the last component; the umask narrows 0666.
  handle->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (handle->fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return last_error();
  }
  return NewFile(std::move(handle));
}

std::expected<void, std::error_code> NewFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  // A short write continues from where it stopped, and a write interrupted by a signal is retried.
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle_->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> NewFile::keep() && {
  // The descriptor is set to -1 before it is closed, so the Handle never closes it a second time,
  // even when close fails.
  if (::close(std::exchange(handle_->fd, -1)) != 0) return last_error();
  return {};
}

void NewFile::remove() && {
  // The name is unlinked only while it still names this file.
  struct stat own {
  }, named{};
  // The device and inode of the open descriptor are compared with those of the name, which lstat
  // reads without following a link.
  if (::fstat(handle_->fd, &own) == 0 && ::lstat(handle_->path.c_str(), &named) == 0 &&
      own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
    ::unlink(handle_->path.c_str());
  }
  handle_.reset();
}

}  // namespace velmar
