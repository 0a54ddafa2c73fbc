// The api-key commands against a real Secret Service (gnome-keyring on a private bus)
// and against a bus where no Secret Service exists.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include "app/commands/credentials.hpp"
#include "desktop/files_support.hpp"
#include "fakes/fake_app.hpp"
#include "platform/linux/secret_store.hpp"

namespace velmar {
namespace {

using files_test::GnomeKeyring;
using files_test::PrivateBus;
using files_test::run_tests_in_child;

// Both keys are 48 characters long: an 8-character prefix followed by 40 more characters.
const std::string kKeyA = "vlm_live0123456789abcdefABCDEF0123456789abcdefAB";
const std::string kKeyB = "vlm_test" + std::string(40, 'e');

// Every command is sent through fake::call as if it came from the window labelled "main". Commands
// that take no arguments get an empty JSON object.
shell::Result<Json> run_command(fake::FakeApp& app, const std::string& cmd,
                                const JsonIn& args = JsonIn::object()) {
  return fake::call(app, cmd, args, "main");
}

TEST(SecretServiceStore, KeyCommandsOnGnomeKeyring) {
  PrivateBus bus;
  GnomeKeyring keyring(bus);
  // The matching children run in a process of their own. Their session bus is the private one and
  // their HOME is the keyring's home, so the store reaches only this gnome-keyring. A nonzero exit
  // code fails this test and prints everything the child wrote.
  auto run = run_tests_in_child(
      "DISABLED_SecretStoreChild.OnKeyring*",
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", keyring.home().string()}});
  EXPECT_EQ(run.code, 0) << run.output;
}

TEST(SecretServiceStore, KeyCommandsWithoutASecretService) {
  PrivateBus bus;
  // Only the bus address is set. Nothing on that bus serves org.freedesktop.secrets, so the
  // NoService children see the store fail.
  auto run = run_tests_in_child("DISABLED_SecretStoreChild.NoService*",
                                {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  EXPECT_EQ(run.code, 0) << run.output;
}

// The tests below run only inside the children started above.

class DISABLED_SecretStoreChild : public ::testing::Test {
 protected:
  // The commands in app are pointed at the same store object the contract tests call directly, so
  // both paths run against one keyring. The member initialiser has already built the store by the
  // time SetUp runs.
  void SetUp() override { app.platform().credentials = store; }
  fake::FakeApp app;
  std::shared_ptr<CredentialStore> store = make_secret_service_store();
};

TEST_F(DISABLED_SecretStoreChild, OnKeyringKeyLifecycle) {
  // The keyring starts empty in each child, so the first read answers null.
  EXPECT_EQ(run_command(app, "key_get"), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_set", {{"key", kKeyA}}), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_get"), Json(kKeyA));
  EXPECT_EQ(run_command(app, "key_set", {{"key", kKeyB}}), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_get"), Json(kKeyB));
  // This key is kKeyB with its 8-character prefix upper-cased. It must be refused with exactly
  // this error text, and the next key_get shows that kKeyB was left in place.
  EXPECT_EQ(run_command(app, "key_set", {{"key", "VLM_TEST" + std::string(40, 'e')}}),
            std::unexpected(std::string("کلید نامعتبر است")));
  EXPECT_EQ(run_command(app, "key_get"), Json(kKeyB));
  EXPECT_EQ(run_command(app, "key_clear"), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_get"), Json(nullptr));
  // Clearing when nothing is stored still answers null, so key_clear can be repeated without
  // error.
  EXPECT_EQ(run_command(app, "key_clear"), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_get"), Json(nullptr));
}

TEST_F(DISABLED_SecretStoreChild, OnKeyringStoreContract) {
  // The two entries share a service and differ only in user, so the test can check that each write
  // or remove touches one item and leaves the other alone.
  auto entry = store->open_entry("ai.velmar.desktop.test", "someone");
  ASSERT_TRUE(entry);
  auto other = store->open_entry("ai.velmar.desktop.test", "someone else");
  ASSERT_TRUE(other);

  auto missing = store->read(*entry);
  ASSERT_FALSE(missing);
  // A read of an item that was never written must fail with no_entry rather than failure.
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::no_entry);

  // Non-Latin letters plus an emoji outside the Basic Multilingual Plane, to check that multi-byte
  // UTF-8 comes back unchanged.
  ASSERT_TRUE(store->write(*entry, "کلید 😀"));
  ASSERT_TRUE(store->write(*other, "other"));
  EXPECT_EQ(store->read(*entry), "کلید 😀");
  EXPECT_EQ(store->read(*other), "other");

  ASSERT_TRUE(store->remove(*entry));
  // Removing the same entry a second time fails with no_entry, and the entry for the other user is
  // still readable afterwards.
  auto again = store->remove(*entry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CredentialError::Kind::no_entry);
  EXPECT_EQ(store->read(*other), "other");
  ASSERT_TRUE(store->remove(*other));
}

TEST_F(DISABLED_SecretStoreChild, OnKeyringDataThatIsNotText) {
  // Another program's item under the same attributes, holding bytes that are no UTF-8.
  static const SecretSchema schema = {"org.example.Other",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  // Three bytes, of which the first two are not valid UTF-8. The explicit length keeps the
  // trailing NUL in the value.
  SecretValue* value = secret_value_new("\xff\xfe\x00", 3, "application/octet-stream");
  GError* err = nullptr;
  // The item carries service=ai.velmar.desktop and user=api-key, the same pair opened below, but
  // under another schema name.
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "bytes", value,
                                                nullptr, &err, "service", "ai.velmar.desktop",
                                                "user", "api-key", nullptr));
  secret_value_unref(value);

  auto entry = store->open_entry("ai.velmar.desktop", "api-key");
  ASSERT_TRUE(entry);
  auto read = store->read(*entry);
  ASSERT_FALSE(read);
  // Bytes that cannot be read as text count as failure, not no_entry. The commands still answer
  // null, while a direct remove of that entry is expected to fail.
  EXPECT_EQ(read.error().kind, CredentialError::Kind::failure);
  EXPECT_EQ(run_command(app, "key_get"), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_clear"), Json(nullptr));
  EXPECT_FALSE(store->remove(*entry));
}

TEST_F(DISABLED_SecretStoreChild, NoServiceAnswersTheStoresText) {
  auto r = run_command(app, "key_set", {{"key", kKeyA}});
  ASSERT_FALSE(r);
  // The error text must name the missing bus name and must not carry a raw GDBus.Error prefix.
  EXPECT_NE(r.error().find("org.freedesktop.secrets"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("GDBus.Error"), std::string::npos) << r.error();
  // Without a service, reading and clearing both answer null.
  EXPECT_EQ(run_command(app, "key_get"), Json(nullptr));
  EXPECT_EQ(run_command(app, "key_clear"), Json(nullptr));
}

}  // namespace
}  // namespace velmar
