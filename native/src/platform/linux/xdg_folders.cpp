#include "platform/linux/xdg_folders.hpp"

#include <glib.h>

#include <system_error>

namespace velmar {

namespace {

class XdgFolders final : public UserFolders {
 public:
  std::expected<std::filesystem::path, std::string> downloads_folder() override {
    std::filesystem::path folder;
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
      folder = dir;
    } else {
      const char* home = g_get_home_dir();
      if (!home || !*home) return std::unexpected(std::string("the home folder is not known"));
      folder = std::filesystem::path(home) / "Downloads";
    }
    std::error_code ec;
    folder = std::filesystem::absolute(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    if (!std::filesystem::is_directory(folder, ec)) {
      return std::unexpected(folder.string() + " is not a folder");
    }
    return folder;
  }
};

}  // namespace

std::shared_ptr<UserFolders> make_xdg_folders() {
  return std::make_shared<XdgFolders>();
}

}  // namespace velmar
