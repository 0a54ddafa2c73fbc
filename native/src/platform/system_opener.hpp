#pragma once
// Hands addresses and files to the desktop: the default handler of an address, the file
// manager for a saved file. Any thread may call it; the calls block until the handler is
// started (or the file manager has answered), never for the handler's whole life.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar {

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Starts the default handler of the address's scheme with the address as it is (no
  // shell, no parsing on our side). The error is a display text.
  virtual std::expected<void, std::string> open_with_system(std::string_view address) = 0;
  // Shows the file's folder in the file manager with the file selected (the path is
  // made absolute first); where that cannot be done, opens the folder. The error is a
  // display text.
  virtual std::expected<void, std::string> reveal_in_file_manager(
      const std::filesystem::path& path) = 0;
};

}  // namespace velmar
