#pragma once
// The file-system steps of a download that differ between systems: a file that must not
// exist yet, and paths from and to the program's UTF-8 text. The build links the
// system's own new_file_*.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmar {

// A file made new for a download, written piece by piece, then kept whole or removed.
// Dropped without either, it stays as far as it was written.
class NewFile {
 public:
  // Creates the file, never replacing one (not even a dangling link); nothing when
  // something of that name exists.
  static std::expected<std::optional<NewFile>, std::error_code> create(
      const std::filesystem::path& path);
  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) noexcept;
  ~NewFile();

  // Appends every byte.
  std::expected<void, std::error_code> write(std::span<const uint8_t> bytes);
  // Closes the file as written.
  std::expected<void, std::error_code> keep() &&;
  // Removes the file this made, as far as it can: never another one put in its place.
  void remove() &&;

 private:
  struct Handle;
  explicit NewFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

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
