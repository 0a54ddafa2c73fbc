// One generic credential of the Credential Manager per entry, named "{service}:{user}"
// and kept for this user on this machine. The secret is stored as UTF-16, as the
// Credential Manager shows generic passwords.

#include <windows.h>

#include <wincred.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/credential_store.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace {

struct CredFreer {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredFreer>;

constexpr const char* kNothingStored = "no credential is stored";

std::wstring target_name(const CredentialEntry& entry) {
  return win::to_wide(entry.service + ":" + entry.user);
}

CredentialError error_of(DWORD code) {
  if (code == ERROR_NOT_FOUND) return {CredentialError::Kind::no_entry, kNothingStored};
  return {CredentialError::Kind::failure, win::system_error_text(code)};
}

// Whole UTF-16 text: an odd byte count or an unpaired surrogate is not text.
std::optional<std::string> blob_text(const BYTE* data, DWORD size) {
  if (size % 2 != 0) return std::nullopt;
  std::wstring units(size / 2, L'\0');
  if (size) std::memcpy(units.data(), data, size);
  for (size_t i = 0; i < units.size(); ++i) {
    const wchar_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return win::to_utf8(units);
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<CredentialEntry, std::string> open_entry(std::string_view service,
                                                         std::string_view user) override {
    return credential_entry(service, user);
  }

  std::expected<std::string, CredentialError> read(const CredentialEntry& entry) override {
    const std::wstring target = target_name(entry);
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      return std::unexpected(error_of(GetLastError()));
    }
    CredentialPtr cred(raw);
    auto text = blob_text(cred->CredentialBlob, cred->CredentialBlobSize);
    if (!text) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::failure, "the stored credential is not text"});
    }
    return *text;
  }

  std::expected<void, std::string> write(const CredentialEntry& entry,
                                         std::string_view secret) override {
    std::wstring target = target_name(entry);
    std::wstring user = win::to_wide(entry.user);
    std::wstring blob = win::to_wide(secret);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL ok = CredWriteW(&cred, 0);
    const DWORD code = GetLastError();
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!ok) return std::unexpected(win::system_error_text(code));
    return {};
  }

  std::expected<void, CredentialError> remove(const CredentialEntry& entry) override {
    const std::wstring target = target_name(entry);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      return std::unexpected(error_of(GetLastError()));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_manager_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace velmar
