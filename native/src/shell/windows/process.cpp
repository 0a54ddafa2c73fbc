/*
 * Reads this process's executable path, arguments and working folder through the wide Win32 calls
 * and converts them to UTF-8. It also builds a quoted command line for starting a process with
 * given arguments.
 */
#include "shell/windows/process.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"

namespace velmar::shell::windows {

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return std::unexpected("finding the executable: " + win::system_error_text(GetLastError()));
    }
    // A result equal to the buffer size means the path was cut off, so the buffer doubles from
    // MAX_PATH until it reaches 32768 characters.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) {
      return std::unexpected(std::string("the executable's path is too long"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> process_arguments() {
  int count = 0;
  win::LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> args;
  // When CommandLineToArgvW fails, argv is null and the list stays empty.
  for (int i = 0; argv && i < count; ++i) args.push_back(win::to_utf8(argv.get()[i]));
  return args;
}

std::string current_folder() {
  // With a zero size the call answers the length including the terminating null; the second call
  // answers it without, so a good n is below size.
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const DWORD n = GetCurrentDirectoryW(size, folder.data());
  if (n == 0 || n >= size) return {};
  folder.resize(n);
  return win::to_utf8(folder);
}

std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line += L' ';
    const std::wstring w = win::to_wide(arg);
    // Empty arguments and those with whitespace or a quote are quoted; all others are written as
    // they are.
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then they are doubled.
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
      // "a\\\"b".
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

}  // namespace velmar::shell::windows
