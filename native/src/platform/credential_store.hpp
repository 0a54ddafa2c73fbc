#pragma once
// The system's secret store: one text secret per entry, named by service and user.
// Calls block on the store (an inter-process round trip, a few milliseconds; longer when
// the store asks the person to unlock it). Any thread may call them, the event-loop
// thread included: they never run the event loop themselves.

#include <expected>
#include <string>
#include <string_view>

namespace velmar {

// An entry of the store, as opened; holds no secret.
struct CredentialEntry {
  std::string service;
  std::string user;
};

struct CredentialError {
  enum class Kind {
    no_entry,  // nothing is stored under the entry
    failure,   // the store failed, or the stored data are not text
  };
  Kind kind = Kind::failure;
  std::string text;  // display text
};

// The entry for a service and user, as every store names it; both must be given.
inline std::expected<CredentialEntry, std::string> credential_entry(std::string_view service,
                                                                    std::string_view user) {
  if (service.empty() || user.empty()) {
    return std::unexpected(std::string("a credential needs a service and a user name"));
  }
  return CredentialEntry{std::string(service), std::string(user)};
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Names the entry; fails with a display text when the store cannot hold such an entry.
  virtual std::expected<CredentialEntry, std::string> open_entry(std::string_view service,
                                                                 std::string_view user) = 0;
  // The stored secret as UTF-8 text.
  virtual std::expected<std::string, CredentialError> read(const CredentialEntry& entry) = 0;
  // Stores the secret, replacing any earlier one; the error is a display text.
  virtual std::expected<void, std::string> write(const CredentialEntry& entry,
                                                 std::string_view secret) = 0;
  // Removes the stored secret; no_entry when there was none.
  virtual std::expected<void, CredentialError> remove(const CredentialEntry& entry) = 0;
};

}  // namespace velmar
