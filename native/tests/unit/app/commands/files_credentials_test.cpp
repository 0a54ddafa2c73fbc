/*
 * Tests the API-key commands against a fake credential store. is_valid_api_key accepts only one of
 * two lowercase prefixes followed by exactly forty ASCII hex digits. key_get, key_set and
 * key_clear go through the store, which records each open and operation in its calls list. Setting
 * validates the key before touching the store, so a malformed key leaves the store unopened. Open
 * and write failures come back as the store's own text, while get and clear turn any store failure
 * into null.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/commands/credentials.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_files.hpp"

namespace velmar {
namespace {

// Mixed-case hex after the first prefix, 48 characters in all.
const std::string kKeyA = "vlm_live0123456789abcdefABCDEF0123456789abcdefAB";
// Forty lowercase f digits after the second prefix; both prefixes must pass.
const std::string kKeyB = "vlm_test" + std::string(40, 'f');

TEST(ApiKeyForm, AcceptsOnlyAPrefixAndFortyHexDigits) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Length must be exactly forty digits. The prefix is case-sensitive, and only the two known
  // prefixes pass. A trailing space fails, and so does a non-ASCII digit that keeps the byte
  // length at 48. A 48-character string with no prefix fails, as does the empty string.
  const Case cases[] = {
      {kKeyA, true},
      {kKeyB, true},
      {"vlm_live" + std::string(40, '0'), true},
      {"vlm_live" + std::string(39, 'a'), false},
      {"vlm_live" + std::string(41, 'a'), false},
      {"vlm_live" + std::string(39, 'a') + "g", false},
      {"VLM_LIVE" + std::string(40, 'a'), false},
      {"vlm_Live" + std::string(40, 'a'), false},
      {"vlm_prod" + std::string(40, 'a'), false},
      {"vlm_live" + std::string(39, 'a') + " ", false},
      {"vlm_live" + std::string(38, 'a') + "\xd9\xa1", false},  // an Arabic-Indic digit, 2 bytes
      {std::string(48, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_api_key(c.key), c.valid) << c.key;
}

class KeyCommands : public ::testing::Test {
 protected:
  // Each test gets a fresh store shared with the fake platform, so its calls and secrets start
  // empty.
  void SetUp() override { app.platform().credentials = store; }
  shell::Result<Json> call(const std::string& cmd, const JsonIn& args = JsonIn::object()) {
    return fake::call(app, cmd, args, "main");
  }
  fake::FakeApp app;
  std::shared_ptr<fake::FakeCredentialStore> store = std::make_shared<fake::FakeCredentialStore>();
};

TEST_F(KeyCommands, GetWithNothingStoredIsNull) {
  EXPECT_EQ(call("key_get"), Json(nullptr));
  // A read opens the store under the service and account pair and then reads, in that order, even
  // when nothing is found.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"open ai.velmar.desktop api-key", "read"}));
}

TEST_F(KeyCommands, SecondSetReplacesTheFirst) {
  EXPECT_EQ(call("key_set", {{"key", kKeyA}}), Json(nullptr));
  EXPECT_EQ(call("key_set", {{"key", kKeyB}}), Json(nullptr));
  EXPECT_EQ(call("key_get"), Json(kKeyB));
  // Both writes land on the same service and account pair, so the second overwrites the first and
  // one entry remains.
  EXPECT_EQ(store->secrets.size(), 1u);
}

TEST_F(KeyCommands, ClearTwiceIsNullBothTimes) {
  ASSERT_EQ(call("key_set", {{"key", kKeyA}}), Json(nullptr));
  EXPECT_EQ(call("key_clear"), Json(nullptr));
  EXPECT_EQ(call("key_get"), Json(nullptr));
  // Clearing an already empty store is not an error.
  EXPECT_EQ(call("key_clear"), Json(nullptr));
  EXPECT_EQ(call("key_get"), Json(nullptr));
}

TEST_F(KeyCommands, MalformedKeyLeavesTheStoreUntouched) {
  // Seeds the store directly, so no open or read is recorded before the command runs.
  store->secrets[{"ai.velmar.desktop", "api-key"}] = kKeyA;
  EXPECT_EQ(call("key_set", {{"key", "vlm_live" + std::string(39, 'a')}}),
            std::unexpected(std::string("کلید نامعتبر است")));
  // Validation runs first: the 39-digit key is refused before the store is even opened.
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(call("key_get"), Json(kKeyA));
}

TEST_F(KeyCommands, SetAnswersTheStoresText) {
  // The write's failure text becomes the command's error word for word.
  store->fail_write = "the keyring is locked";
  EXPECT_EQ(call("key_set", {{"key", kKeyA}}),
            std::unexpected(std::string("the keyring is locked")));
  store->fail_write.reset();
  // With opening refused, the open text is returned instead. Neither attempt stores anything.
  store->fail_open = "no store";
  EXPECT_EQ(call("key_set", {{"key", kKeyA}}), std::unexpected(std::string("no store")));
  EXPECT_TRUE(store->secrets.empty());
}

TEST_F(KeyCommands, StoreFailuresAreNullForGetAndClear) {
  // Read and remove both fail, yet get and clear still answer null rather than an error; the same
  // holds once opening fails.
  store->secrets[{"ai.velmar.desktop", "api-key"}] = kKeyA;
  store->fail_read = "broken";
  store->fail_remove = "broken";
  EXPECT_EQ(call("key_get"), Json(nullptr));
  EXPECT_EQ(call("key_clear"), Json(nullptr));
  store->fail_open = "no store";
  EXPECT_EQ(call("key_get"), Json(nullptr));
  EXPECT_EQ(call("key_clear"), Json(nullptr));
}

TEST_F(KeyCommands, GetAnswersWhateverIsStored) {
  // key_get returns the stored text without checking its form.
  store->secrets[{"ai.velmar.desktop", "api-key"}] = "not a key";
  EXPECT_EQ(call("key_get"), Json("not a key"));
}

}  // namespace
}  // namespace velmar
