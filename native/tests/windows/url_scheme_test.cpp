// The deep-link scheme's registration under HKCU, written and read back.

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/url_scheme.hpp"

namespace velmar::shell::windows {
namespace {

// `size` is in bytes; a missing value answers "<missing>", which stays distinct from an empty one.
std::wstring read_value(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

class UrlSchemeTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so no test key stays under HKCU.
  void TearDown() override { (void)unregister_scheme(scheme_); }
  // Per-process scheme name, so concurrent runs write separate keys.
  const std::string scheme_ = "velmar-test" + std::to_string(GetCurrentProcessId());
  const std::wstring key_ = L"Software\\Classes\\" + win::to_wide(scheme_);
};

TEST_F(UrlSchemeTest, WrittenAndReadBackAndRewrittenForANewLocation) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  ASSERT_TRUE(register_scheme(scheme_, "Velmar", *exe));
  EXPECT_EQ(registered_command(scheme_).value_or("?"),
            "\"" + win::to_utf8(exe->native()) + "\" \"%1\"");
  EXPECT_EQ(read_value(key_, nullptr), L"URL:Velmar");
  // The value must exist and be empty.
  EXPECT_EQ(read_value(key_, L"URL Protocol"), L"");
  EXPECT_EQ(read_value(key_ + L"\\DefaultIcon", nullptr), L"\"" + exe->native() + L"\",0");

  // The path is only written, never checked to exist.
  const std::filesystem::path moved = L"C:\\برنامه‌ها\\Velmar\\velmar.exe";
  ASSERT_TRUE(register_scheme(scheme_, "Velmar", moved));
  EXPECT_EQ(registered_command(scheme_).value_or("?"),
            "\"C:\\برنامه‌ها\\Velmar\\velmar.exe\" \"%1\"");

  ASSERT_TRUE(unregister_scheme(scheme_));
  EXPECT_FALSE(registered_command(scheme_));
  // Removing an absent scheme still succeeds.
  EXPECT_TRUE(unregister_scheme(scheme_));  // nothing there: still fine
}

TEST_F(UrlSchemeTest, OnlyPlainSchemesAreWritten) {
  // Empty, digit-first, path separators, spaces and a colon are all refused, both when written and
  // when read.
  for (const char* bad : {"", "1abc", "a\\b", "a b", "..\\x", "a:b"}) {
    EXPECT_FALSE(register_scheme(bad, "Velmar", L"C:\\v.exe")) << bad;
    EXPECT_FALSE(registered_command(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmar::shell::windows
