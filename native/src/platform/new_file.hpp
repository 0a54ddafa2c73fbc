#pragma once
// The file-system steps of a download that differ between systems: creating a file that
// must not exist yet, and paths from and to the program's UTF-8 text. The build links the
// system's own new_file_*.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmar {

enum class Written { ok, taken };

// Creates the file (never replacing one, not even a dangling link) and writes every
// byte; `taken` when something of that name exists. A partly written file stays.
std::expected<Written, std::error_code> write_new_file(const std::filesystem::path& path,
                                                       const std::vector<uint8_t>& bytes);

// A path from UTF-8 text, whatever the system's narrow encoding.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
// A path as UTF-8 text.
inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace velmar
