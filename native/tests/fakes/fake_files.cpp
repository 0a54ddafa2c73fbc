/*
 * The credential store keeps secrets in a map keyed by (service, user). Each method logs its call
 * before checking its failure text, so a failed call is still logged. The opener records addresses
 * and paths under a mutex, and the user folders return a set path or a failure.
 */
#include "fakes/fake_files.hpp"

namespace velmar::fake {

std::expected<CredentialEntry, std::string> FakeCredentialStore::open_entry(
    std::string_view service, std::string_view user) {
  // Logged before the failure check, so a failed open still appears, e.g. as "open svc user".
  calls.push_back("open " + std::string(service) + " " + std::string(user));
  if (fail_open) return std::unexpected(*fail_open);
  return CredentialEntry{std::string(service), std::string(user)};
}

std::expected<std::string, CredentialError> FakeCredentialStore::read(
    const CredentialEntry& entry) {
  calls.push_back("read");
  // A set fail_read is reported as the failure kind, distinct from the no_entry kind given for a
  // missing pair.
  if (fail_read)
    return std::unexpected(CredentialError{CredentialError::Kind::failure, *fail_read});
  auto it = secrets.find({entry.service, entry.user});
  if (it == secrets.end()) {
    return std::unexpected(CredentialError{CredentialError::Kind::no_entry, "no entry"});
  }
  return it->second;
}

std::expected<void, std::string> FakeCredentialStore::write(const CredentialEntry& entry,
                                                            std::string_view secret) {
  calls.push_back("write");
  if (fail_write) return std::unexpected(*fail_write);
  // Overwrites any earlier secret for the same pair.
  secrets[{entry.service, entry.user}] = std::string(secret);
  return {};
}

std::expected<void, CredentialError> FakeCredentialStore::remove(const CredentialEntry& entry) {
  calls.push_back("remove");
  if (fail_remove) {
    return std::unexpected(CredentialError{CredentialError::Kind::failure, *fail_remove});
  }
  // Removing an absent pair reports no_entry, as read does.
  if (secrets.erase({entry.service, entry.user}) == 0) {
    return std::unexpected(CredentialError{CredentialError::Kind::no_entry, "no entry"});
  }
  return {};
}

std::expected<void, std::string> FakeOpener::open_with_system(std::string_view address) {
  std::lock_guard lock(mu_);
  // A failed open leaves opened_ unchanged.
  if (fail_open) return std::unexpected(*fail_open);
  opened_.emplace_back(address);
  return {};
}

std::expected<void, std::string> FakeOpener::reveal_in_file_manager(
    const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (fail_reveal) return std::unexpected(*fail_reveal);
  revealed_.push_back(path);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::filesystem::path> FakeOpener::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}

std::expected<std::filesystem::path, std::string> FakeUserFolders::downloads_folder() {
  // fail is checked first; otherwise the downloads path is returned exactly as the test set it.
  if (fail) return std::unexpected(*fail);
  return downloads;
}

}  // namespace velmar::fake
