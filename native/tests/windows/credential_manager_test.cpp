// The Credential Manager entry: set, get, replace, clear, and the empty store's answers.

#include <gtest/gtest.h>

#include <windows.h>

#include <wincred.h>

#include <memory>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {
namespace {

class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_->open_entry(service_, "api-key");
    ASSERT_TRUE(opened) << opened.error();
    entry_ = *opened;
  }
  void TearDown() override { (void)store_->remove(entry_); }

  // A service of this run alone, so no earlier entry is found.
  const std::string service_ = "ai.velmar.desktop.test-" + std::to_string(GetCurrentProcessId());
  std::shared_ptr<CredentialStore> store_ = make_credential_manager_store();
  CredentialEntry entry_;
};

TEST_F(CredentialManagerTest, AnEmptyStoreAnswersNoEntry) {
  auto read = store_->read(entry_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialError::Kind::no_entry);
  for (int i = 0; i < 2; ++i) {
    auto removed = store_->remove(entry_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, CredentialError::Kind::no_entry);
  }
}

TEST_F(CredentialManagerTest, SetGetReplaceAndClear) {
  const std::string first = "vlm_live0123456789abcdefABCDEF0123456789abcdef01";
  const std::string second = "کلید 🔑 vlm_test";
  ASSERT_TRUE(store_->write(entry_, first));
  EXPECT_EQ(store_->read(entry_).value_or("?"), first);
  ASSERT_TRUE(store_->write(entry_, second));
  EXPECT_EQ(store_->read(entry_).value_or("?"), second);
  // The same entry opened again, as the next command opens it.
  auto again = store_->open_entry(service_, "api-key");
  ASSERT_TRUE(again);
  EXPECT_EQ(store_->read(*again).value_or("?"), second);
  // Another user name is another entry.
  auto other = store_->open_entry(service_, "someone-else");
  ASSERT_TRUE(other);
  EXPECT_FALSE(store_->read(*other));

  ASSERT_TRUE(store_->remove(entry_));
  auto read = store_->read(entry_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialError::Kind::no_entry);
}

// Kept on this machine for this user beyond the session, under "{service}:{user}", as
// the system itself reads it back.
TEST_F(CredentialManagerTest, TheEntryOutlivesTheSession) {
  ASSERT_TRUE(store_->write(entry_, "vlm_test"));
  const std::wstring target = win::to_wide(service_ + ":api-key");
  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) << GetLastError();
  std::unique_ptr<CREDENTIALW, decltype(&CredFree)> cred(raw, &CredFree);
  EXPECT_EQ(cred->Persist, DWORD{CRED_PERSIST_LOCAL_MACHINE});
  EXPECT_EQ(std::wstring(cred->UserName), L"api-key");
}

TEST_F(CredentialManagerTest, EmptySecretsAndNamesAsTheStoreTakesThem) {
  ASSERT_TRUE(store_->write(entry_, ""));
  EXPECT_EQ(store_->read(entry_).value_or("?"), "");
  EXPECT_FALSE(store_->open_entry("", "api-key"));
  EXPECT_FALSE(store_->open_entry(service_, ""));
}

}  // namespace
}  // namespace velmar
