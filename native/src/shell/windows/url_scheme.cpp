/*
 * Writes, reads and removes a URL scheme's class under HKEY_CURRENT_USER\Software\Classes through
 * the registry API. Each public function first checks the scheme with plain_scheme, so no other
 * text ever becomes part of a key path. register_scheme writes four values in turn through
 * set_text, which opens or creates each key with set-value access alone and closes it through Key
 * on return. A failure stops at the first value that could not be written and leaves the values
 * written before it in place.
 */
#include "shell/windows/url_scheme.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <memory>

#include "platform/windows/wide_text.hpp"

namespace velmar::shell::windows {

namespace {

// Deleter that lets a Key close its registry handle with RegCloseKey when it leaves scope, on
// success and on every early return alike.
struct KeyClose {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyClose>;

std::string registry_error(std::string_view what, LSTATUS status) {
  return fmt::format("{}: {}", what, win::system_error_text(static_cast<unsigned long>(status)));
}

// A letter first, then only letters, digits, '+', '-' or '.': "web+app" passes, while "1app",
// "a/b" and the empty text fail. Refusing a backslash also keeps class_path from reaching any key
// but the scheme's own.
bool plain_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::wstring class_path(std::string_view scheme) {
  return L"Software\\Classes\\" + win::to_wide(scheme);
}

// Opens the key with only KEY_SET_VALUE access, creating it and any missing keys above it.
std::expected<Key, std::string> create_key(const std::wstring& path) {
  HKEY raw = nullptr;
  const LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &raw, nullptr);
  if (s != ERROR_SUCCESS) return std::unexpected(registry_error("creating a registry key", s));
  return Key(raw);
}

std::expected<void, std::string> set_text(const std::wstring& path, const wchar_t* name,
                                          const std::wstring& value) {
  auto key = create_key(path);
  if (!key) return std::unexpected(key.error());
  // REG_SZ wants the size in bytes with the terminating null counted: a 5-character value takes (5
  // + 1) * 2 = 12 bytes.
  const LSTATUS s =
      RegSetValueExW(key->get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS) return std::unexpected(registry_error("writing a registry value", s));
  return {};
}

std::wstring quoted(const std::filesystem::path& p) {
  return L"\"" + p.native() + L"\"";
}

}  // namespace

std::wstring scheme_command(const std::filesystem::path& executable) {
  return quoted(executable) + L" \"%1\"";
}

std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                 std::string_view description,
                                                 const std::filesystem::path& executable) {
  if (!plain_scheme(scheme)) {
    return std::unexpected(fmt::format("{:?} is not a URL scheme", std::string(scheme)));
  }
  const std::wstring base = class_path(scheme);
  if (auto r = set_text(base, nullptr, win::to_wide("URL:" + std::string(description))); !r) {
    return r;
  }
  // The empty "URL Protocol" value is what marks the class as a URL scheme for the shell.
  if (auto r = set_text(base, L"URL Protocol", L""); !r) return r;
  if (auto r = set_text(base + L"\\DefaultIcon", nullptr, quoted(executable) + L",0"); !r) {
    return r;
  }
  return set_text(base + L"\\shell\\open\\command", nullptr, scheme_command(executable));
}

std::expected<std::string, std::string> registered_command(std::string_view scheme) {
  if (!plain_scheme(scheme)) {
    return std::unexpected(fmt::format("{:?} is not a URL scheme", std::string(scheme)));
  }
  const std::wstring path = class_path(scheme) + L"\\shell\\open\\command";
  // The first call passes no buffer and only learns the size in bytes, terminating null included;
  // the second call reads into a buffer of that many wide characters.
  DWORD size = 0;
  LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                           nullptr, &size);
  if (s != ERROR_SUCCESS) return std::unexpected(registry_error("reading the open command", s));
  std::wstring value(size / sizeof(wchar_t), L'\0');
  s = RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                   &size);
  if (s != ERROR_SUCCESS) return std::unexpected(registry_error("reading the open command", s));
  // Cut at the first null so the text ends with the stored value, not with the buffer.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win::to_utf8(value);
}

std::expected<void, std::string> unregister_scheme(std::string_view scheme) {
  if (!plain_scheme(scheme)) {
    return std::unexpected(fmt::format("{:?} is not a URL scheme", std::string(scheme)));
  }
  // Deletes the class with all its subkeys; a class that was never there counts as removed.
  const LSTATUS s = RegDeleteTreeW(HKEY_CURRENT_USER, class_path(scheme).c_str());
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(registry_error("removing the scheme", s));
  }
  return {};
}

}  // namespace velmar::shell::windows
