#include "app/commands/downloads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/host/errors.hpp"
#include "app/host/texts.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "platform/new_file.hpp"
#include "platform/system_opener.hpp"
#include "platform/user_folders.hpp"

namespace velmar {

namespace {

constexpr std::string_view kForbidden = "\\/:*?\"<>|";
constexpr int kFirstNumber = 2;
constexpr int kLastNumber = 999;
// Bytes decoded and written at a time: whole groups, small enough for the cache.
constexpr size_t kPieceBytes = size_t{768} << 10;

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// What a character costs of a file name's length: UTF-16 units on Windows, bytes elsewhere.
size_t name_cost(const Utf8Step& step) {
#ifdef _WIN32
  return step.scalar && *step.scalar >= 0x10000 ? 2 : 1;
#else
  return step.length;
#endif
}

size_t name_length(std::string_view name) {
  size_t total = 0;
  for (size_t i = 0; i < name.size();) {
    const auto step = utf8_step(name, i);
    total += name_cost(step);
    i += step.length;
  }
  return total;
}

// The longest start of `text` that costs at most `room`, cut between characters.
std::string_view cut_to(std::string_view text, size_t room) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto step = utf8_step(text, i);
    if (used + name_cost(step) > room) break;
    used += name_cost(step);
    i += step.length;
  }
  return text.substr(0, i);
}

// stem + middle + extension within the file system's limit: the stem gives way first, so
// the extension stays; an extension too long for any stem is cut with the rest.
std::string fitted_name(std::string_view stem, std::string_view middle,
                        std::string_view extension) {
  const size_t fixed = name_length(middle) + name_length(extension);
  if (fixed <= kLongestNameUnits) {
    return fmt::format("{}{}{}", cut_to(stem, kLongestNameUnits - fixed), middle, extension);
  }
  const std::string whole = std::string(stem) + std::string(extension);
  const size_t middle_length = std::min(name_length(middle), kLongestNameUnits);
  return fmt::format("{}{}", cut_to(whole, kLongestNameUnits - middle_length), middle);
}

// The first fault of the text from where the reader stands, read through `room`.
std::optional<std::string> first_fault(Base64Reader reader, std::span<uint8_t> room) {
  for (;;) {
    auto piece = reader.next(room);
    if (!piece) return std::move(piece.error());
    if (piece->empty()) return std::nullopt;
  }
}

}  // namespace

std::string clean_file_name(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < limit;) {
    const auto step = utf8_step(text, i);
    const auto bytes = text.substr(i, step.length);
    i += step.length;
    if (!step.scalar) {
      // A broken sequence is one character that cannot be represented.
      out += kReplacementCharacter;
    } else if (*step.scalar < 0x80 && kForbidden.find(bytes[0]) != std::string_view::npos) {
      continue;
    } else {
      out.append(bytes);
    }
    ++kept;
  }
  return out;
}

std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          std::string_view file_name) {
  std::string_view stem = file_name;
  std::string extension;
  if (file_name != "." && file_name != "..") {
    const size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = file_name.substr(0, dot);
      extension = file_name.substr(dot);
    }
  } else {
    stem = {};
  }
  const std::string plain = name_length(file_name) <= kLongestNameUnits
                                ? std::string(file_name)
                                : fitted_name(stem, "", extension);
  auto p = folder / utf8_path(plain);
  if (!path_exists(p)) return p;

  for (int n = kFirstNumber; n <= kLastNumber; ++n) {
    auto candidate = folder / utf8_path(fitted_name(stem, fmt::format(" ({})", n), extension));
    if (!path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

Reply save_download(CommandContext& ctx, const std::string& name, std::string_view data) {
  const std::string cleaned = clean_file_name(name, kLongestFileName);
  auto reader = Base64Reader::open(data);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Decoded as it is written, a piece at a time into a buffer that stays in the cache.
  std::vector<uint8_t> room(std::clamp(data.size() / 4 * 3, size_t{3}, kPieceBytes));
  // A text that is not Base64 is refused before anything else, as if decoded first.
  const auto refuse = [&](std::string text) -> Reply {
    return std::unexpected(first_fault(*reader, room).value_or(std::move(text)));
  };

  auto folder = ctx.platform.folders->downloads_folder();
  if (!folder) return refuse(std::move(folder.error()));
  const std::string file_name = cleaned.empty() ? std::string(kFallbackFileName) : cleaned;
  // A path ends at its first NUL: the file would get a shorter name than the one tested.
  if (file_name.find('\0') != std::string::npos) {
    return refuse("file name contained an unexpected NUL byte");
  }

  // Another save may take the chosen name between the test and the write: choose again.
  for (;;) {
    auto path = unique_download_path(*folder, file_name);
    if (!path) return refuse(kNoFreeNameText);
    auto created = NewFile::create(*path);
    if (!created) return refuse(io_error_text(created.error()));
    if (!*created) continue;
    NewFile& file = **created;
    for (;;) {
      auto piece = reader->next(room);
      if (!piece) {
        std::move(file).remove();
        return std::unexpected(std::move(piece.error()));
      }
      if (piece->empty()) break;
      if (auto written = file.write(*piece); !written) {
        // What was written stays, unless the rest of the text is refused after all.
        if (auto fault = first_fault(*reader, room)) {
          std::move(file).remove();
          return std::unexpected(std::move(*fault));
        }
        return std::unexpected(io_error_text(written.error()));
      }
    }
    if (auto kept = std::move(file).keep(); !kept) {
      return std::unexpected(io_error_text(kept.error()));
    }
    (void)ctx.platform.opener->reveal_in_file_manager(*path);
    return Json(to_valid_utf8(path_utf8(*path)));
  }
}

}  // namespace velmar
