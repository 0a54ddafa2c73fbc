// The download's new file on Windows: CREATE_NEW never replaces anything of that name.

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/new_file.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"

namespace velmar {

namespace {

// Win32 error codes with the system's own messages ("Access is denied. (os error 5)").
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    return win::system_error_text(static_cast<unsigned long>(code));
  }
};

std::unexpected<std::error_code> last_error() {
  static const Win32Category category;
  return std::unexpected(std::error_code(static_cast<int>(GetLastError()), category));
}

}  // namespace

struct NewFile::Handle {
  win::Handle file;
};

NewFile::NewFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

std::expected<std::optional<NewFile>, std::error_code> NewFile::create(
    const std::filesystem::path& path) {
  // DELETE lets remove() delete the file through this handle, never by its name.
  auto handle = std::make_unique<Handle>();
  handle->file.reset(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle->file) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return std::nullopt;
    return last_error();
  }
  return NewFile(std::move(handle));
}

std::expected<void, std::error_code> NewFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle_->file.get(), bytes.data() + done, chunk, &n, nullptr)) {
      return last_error();
    }
    done += n;
  }
  return {};
}

std::expected<void, std::error_code> NewFile::keep() && {
  if (!CloseHandle(handle_->file.release())) return last_error();
  return {};
}

void NewFile::remove() && {
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  SetFileInformationByHandle(handle_->file.get(), FileDispositionInfo, &gone, sizeof gone);
  handle_.reset();  // the file goes with its last handle
}

}  // namespace velmar
