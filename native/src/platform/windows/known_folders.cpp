#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <system_error>

#include "platform/user_folders.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

struct TaskMemFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

class KnownFolders final : public UserFolders {
 public:
  std::expected<std::filesystem::path, std::string> downloads_folder() override {
    wchar_t* raw = nullptr;
    // KF_FLAG_CREATE: a profile without the folder gets it, as the interface promises.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &raw);
    std::unique_ptr<wchar_t, TaskMemFree> owned(raw);
    if (FAILED(hr) || !raw) {
      return std::unexpected("the Downloads folder is not known: " +
                             win::system_error_text(static_cast<unsigned long>(hr)));
    }
    std::filesystem::path folder(raw);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      return std::unexpected(win::to_utf8(folder.native()) + " is not a folder");
    }
    return folder;
  }
};

}  // namespace

std::shared_ptr<UserFolders> make_known_folders() {
  return std::make_shared<KnownFolders>();
}

}  // namespace velmar
