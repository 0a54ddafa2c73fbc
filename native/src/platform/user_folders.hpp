#pragma once
// The current user's folders. Any thread may call it; it touches the file system only to
// create a missing folder.

#include <expected>
#include <filesystem>
#include <string>

namespace velmar {

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  // The absolute path of the user's Downloads folder, created when it does not exist
  // yet. The error is a display text.
  virtual std::expected<std::filesystem::path, std::string> downloads_folder() = 0;
};

}  // namespace velmar
