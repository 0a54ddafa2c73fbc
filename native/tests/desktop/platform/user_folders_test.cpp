// The XDG Downloads folder, and save_download writing into it, in a home folder of the
// test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "desktop/files_support.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_files.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using files_test::read_text;
using files_test::run_tests_in_child;
using files_test::TempFolder;
using files_test::write_text;

// user-dirs.dirs is read from XDG_CONFIG_HOME, and $HOME in it expands to root/home.
std::map<std::string, std::string> home_env(const fs::path& root) {
  return {{"HOME", (root / "home").string()}, {"XDG_CONFIG_HOME", (root / "config").string()}};
}

TEST(XdgFolders, TheConfiguredDownloadsFolder) {
  TempFolder root;
  // The Downloads entry is a non-ASCII name under $HOME, so the expected folder is
  // root/home/Téléchargements.
  write_text(root.path / "config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  auto env = home_env(root.path);
  env["VELMAR_EXPECTED_DOWNLOADS"] = (root.path / "home/Téléchargements").string();
  auto run = run_tests_in_child("DISABLED_XdgFoldersChild.*", env);
  EXPECT_EQ(run.code, 0) << run.output;
}

TEST(XdgFolders, HomeDownloadsWithoutUserDirs) {
  TempFolder root;
  // The config folder exists but holds no user-dirs.dirs, so the folder falls back to
  // HOME/Downloads.
  fs::create_directories(root.path / "config");
  auto env = home_env(root.path);
  env["VELMAR_EXPECTED_DOWNLOADS"] = (root.path / "home/Downloads").string();
  auto run = run_tests_in_child("DISABLED_XdgFoldersChild.*", env);
  EXPECT_EQ(run.code, 0) << run.output;
}

// The test below runs only inside the children started above.

TEST(DISABLED_XdgFoldersChild, FolderIsCreatedAndSavedInto) {
  const fs::path expected = std::getenv("VELMAR_EXPECTED_DOWNLOADS");
  // The folder must not exist yet, so the is_directory check below shows that downloads_folder()
  // created it.
  ASSERT_FALSE(fs::exists(expected));
  fake::FakeApp app;
  auto opener = std::make_shared<fake::FakeOpener>();
  app.platform().folders = make_xdg_folders();
  app.platform().opener = opener;

  auto folder = app.platform().folders->downloads_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, expected);
  EXPECT_TRUE(fs::is_directory(expected));

  // "a/b:c?.png" is saved as "abc.png", with the slash, colon and question mark dropped. The data
  // "QQ==" is base64 for the single byte "A".
  auto saved = fake::call(app, "save_download", {{"name", "a/b:c?.png"}, {"data", "QQ=="}}, "main");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json((expected / "abc.png").string()));
  EXPECT_EQ(read_text(expected / "abc.png"), "A");
  // A successful save also reveals the written file through the opener.
  EXPECT_EQ(opener->revealed(), std::vector<fs::path>{expected / "abc.png"});
}

}  // namespace
}  // namespace velmar
