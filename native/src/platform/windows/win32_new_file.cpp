// The download's new file on Windows: CREATE_NEW never replaces anything of that name.

#include <windows.h>

#include <algorithm>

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

std::expected<Written, std::error_code> write_new_file(const std::filesystem::path& path,
                                                       const std::vector<uint8_t>& bytes) {
  win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return Written::taken;
    return last_error();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr)) return last_error();
    done += n;
  }
  if (!CloseHandle(file.release())) return last_error();
  return Written::ok;
}

}  // namespace velmar
