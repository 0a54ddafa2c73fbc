// Addresses to their default handler with the default verb; saved files shown selected in
// Explorer. The shell's calls want COM on the calling thread: initialised for each call
// and left as it was found.

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <memory>
#include <system_error>

#include "platform/system_opener.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

struct IdListFree {
  void operator()(ITEMIDLIST* p) const { ILFree(p); }
};

// The default verb of the item's handler; no window of ours is its owner.
std::expected<void, std::string> shell_execute(const std::wstring& item) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = item.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win::system_error_text(GetLastError()));
  return {};
}

class ShellOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_with_system(std::string_view address) override {
    win::StaApartment com;
    return shell_execute(win::to_wide(address));
  }

  std::expected<void, std::string> reveal_in_file_manager(
      const std::filesystem::path& path) override {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    win::StaApartment com;
    std::unique_ptr<ITEMIDLIST, IdListFree> item(ILCreateFromPathW(absolute.c_str()));
    if (item) {
      const HRESULT hr = SHOpenFolderAndSelectItems(item.get(), 0, nullptr, 0);
      if (SUCCEEDED(hr)) return {};
    }
    // The item cannot be selected: show its folder at least.
    return shell_execute(absolute.parent_path().native());
  }
};

}  // namespace

std::shared_ptr<SystemOpener> make_shell_opener() {
  return std::make_shared<ShellOpener>();
}

}  // namespace velmar
