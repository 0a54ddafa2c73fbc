#include "platform/linux/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace velmar {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Items are found by these two attributes alone; the schema name is not matched, so an
// item written by another version of the program is still found.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"ai.velmar.desktop.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The store's own words, without the D-Bus error name GDBus puts in front.
std::string error_text(GError* raw) {
  ErrorPtr e(raw);
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  return e->message;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<CredentialEntry, std::string> open_entry(std::string_view service,
                                                         std::string_view user) override {
    return credential_entry(service, user);
  }

  std::expected<std::string, CredentialError> read(const CredentialEntry& entry) override {
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(credential_schema(), nullptr, &raw, "service",
                                                      entry.service.c_str(), "user",
                                                      entry.user.c_str(), nullptr));
    if (raw)
      return std::unexpected(CredentialError{CredentialError::Kind::failure, error_text(raw)});
    // A locked collection answers nothing as well: to us that is no entry.
    if (!value) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::no_entry, "no credential is stored"});
    }
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    if (!g_utf8_validate_len(data, size, nullptr)) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::failure, "the stored credential is not text"});
    }
    return std::string(data, size);
  }

  std::expected<void, std::string> write(const CredentialEntry& entry,
                                         std::string_view secret) override {
    const std::string label = "Velmar " + entry.user;
    const std::string text(secret);
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &raw,
        "service", entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (raw) return std::unexpected(error_text(raw));
    if (!ok) return std::unexpected(std::string("the secret service did not store the credential"));
    return {};
  }

  std::expected<void, CredentialError> remove(const CredentialEntry& entry) override {
    GError* raw = nullptr;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), nullptr, &raw, "service",
                                   entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (raw)
      return std::unexpected(CredentialError{CredentialError::Kind::failure, error_text(raw)});
    if (!removed) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::no_entry, "no credential is stored"});
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace velmar
