#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/command_context.hpp"

namespace velmar {

// The longest cleaned file name, in Unicode scalar values.
inline constexpr size_t kLongestFileName = 120;
// The longest file name the file system takes: bytes of UTF-8 on Linux, UTF-16 units on
// Windows.
inline constexpr size_t kLongestNameUnits = 255;
// The name used when nothing is left of the wanted one.
inline constexpr std::string_view kFallbackFileName = "velmar";

// The text without the nine characters Windows forbids in file names (\ / : * ? " < > |),
// cut after `limit` kept characters. Nothing else is changed, but each ill-formed UTF-8
// subpart is one kept character, U+FFFD.
std::string clean_file_name(std::string_view text, size_t limit);

// The folder joined with the file name, or with the first free numbered name
// "stem (n).ext" for n = 2 to 999; nothing when all of them exist. A name longer than the
// file system takes loses the end of its stem, never its extension. A path exists when
// its own metadata can be read (a dangling link exists). The file name holds no
// separator.
std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          std::string_view file_name);

// Files saved into the Downloads folder. Runs on a worker of the task pool.
Reply save_download(CommandContext& ctx, const std::string& name, std::string_view data);

}  // namespace velmar
