/*
 * In-memory credential store, opener and user-folder implementations. Their public fields let a
 * test seed data, make a call fail with a given text, and read back what was asked of them.
 */
#pragma once
// In-memory credential store, opener and user folders for the command bodies' tests.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/system_opener.hpp"
#include "platform/user_folders.hpp"

namespace velmar::fake {

// Secrets, failure texts and the call log are plain public fields with no lock; a test reads and
// sets them directly.
class FakeCredentialStore : public CredentialStore {
 public:
  std::expected<CredentialEntry, std::string> open_entry(std::string_view service,
                                                         std::string_view user) override;
  std::expected<std::string, CredentialError> read(const CredentialEntry& entry) override;
  std::expected<void, std::string> write(const CredentialEntry& entry,
                                         std::string_view secret) override;
  std::expected<void, CredentialError> remove(const CredentialEntry& entry) override;

  // (service, user) -> secret
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  // A failure text makes that operation fail with it.
  std::optional<std::string> fail_open, fail_read, fail_write, fail_remove;
  // Every call, in order: "open ai.velmar.desktop api-key", "read", "write", "remove".
  std::vector<std::string> calls;
};

// Keeps its records behind mu_, so opened() and revealed() return copies taken under the lock.
class FakeOpener : public SystemOpener {
 public:
  std::expected<void, std::string> open_with_system(std::string_view address) override;
  std::expected<void, std::string> reveal_in_file_manager(
      const std::filesystem::path& path) override;

  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;

  // A set text makes that method fail without recording anything.
  std::optional<std::string> fail_open, fail_reveal;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
};

// Returns downloads unless fail holds a text.
class FakeUserFolders : public UserFolders {
 public:
  std::expected<std::filesystem::path, std::string> downloads_folder() override;

  std::filesystem::path downloads;
  std::optional<std::string> fail;
};

}  // namespace velmar::fake
