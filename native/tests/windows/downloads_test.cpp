// The Downloads known folder, and save_download writing into it without ever replacing a
// file.

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "app/commands/downloads.hpp"
#include "app/host/state.hpp"
#include "fakes/bare_app.hpp"
#include "platform/new_file.hpp"
#include "platform/system_opener.hpp"
#include "platform/user_folders.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;

// Explorer is not opened by the tests: the reveal is recorded.
class RecordingOpener final : public SystemOpener {
 public:
  // Opening does nothing and succeeds; only reveals are recorded, so the tests can check which
  // file save_download showed.
  std::expected<void, std::string> open_with_system(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal_in_file_manager(const fs::path& path) override {
    revealed.push_back(path);
    return {};
  }
  std::vector<fs::path> revealed;
};

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DownloadsTest : public ::testing::Test {
 protected:
  // The platform gets the real known-folder backend and the recording opener; a failed ASSERT here
  // stops the test before its body runs.
  void SetUp() override {
    platform_.folders = make_known_folders();
    platform_.opener = opener_;
    auto folder = platform_.folders->downloads_folder();
    ASSERT_TRUE(folder) << folder.error();
    folder_ = *folder;
  }
  // Removes every recorded path, ignoring errors, because some of them (a removed or never-written
  // file) are not there.
  void TearDown() override {
    for (const auto& p : made_) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
  // save_download answers with the saved file's full path as a UTF-8 string. Only successful saves
  // are recorded for removal, since a refused save returns before the push.
  std::expected<fs::path, std::string> save(const std::string& name, const std::string& data) {
    CommandContext ctx{app_, state_, platform_, pools_, nullptr};
    auto answer = save_download(ctx, name, data);
    if (!answer) return std::unexpected(answer.error());
    const fs::path path = utf8_path(answer->get<std::string>());
    made_.push_back(path);
    return path;
  }
  // A name of this run alone.
  std::string unique(const std::string& base) {
    // For example, process 4812 and "long.bin" give "4812-long.bin"; the same prefix is why the
    // tests build the expected cleaned names with unique too.
    return std::to_string(GetCurrentProcessId()) + "-" + base;
  }

  fake::BareApp app_;
  AppState state_;
  Platform platform_;
  shell::TaskPools pools_;
  // Shared with platform_.opener, so the reveals save_download makes through the platform land in
  // this recorder.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  fs::path folder_;
  // Paths TearDown deletes, whether or not they were created.
  std::vector<fs::path> made_;
};

TEST_F(DownloadsTest, TheKnownFolderIsAnAbsoluteFolder) {
  EXPECT_TRUE(folder_.is_absolute()) << path_utf8(folder_);
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(folder_.filename(), fs::path(L"Downloads"));
}

TEST_F(DownloadsTest, SavesUnderACleanedNameAndNeverReplacesAFile) {
  // The '/', ':' and '?' are dropped, so "a/b:c?.png" saves as "abc.png"; the digits and '-' of
  // the prefix are kept.
  const std::string name = unique("a/b:c?.png");
  const std::string clean = unique("abc");
  auto first = save(name, "aGVsbG8=");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder_ / utf8_path(clean + ".png"));
  EXPECT_EQ(read_file(*first), "hello");
  // Each successful save reveals exactly one file, the one it wrote.
  ASSERT_EQ(opener_->revealed.size(), 1u);
  EXPECT_EQ(opener_->revealed[0], *first);

  // The same name again gets " (2)" before the extension, and the first file keeps its bytes.
  auto second = save(name, "d29ybGQ=");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, folder_ / utf8_path(clean + " (2).png"));
  EXPECT_EQ(read_file(*first), "hello");
  EXPECT_EQ(read_file(*second), "world");
}

TEST_F(DownloadsTest, PersianNamesAndTheAnswerAsTheFullPath) {
  // The name has Persian letters, a space and a zero-width non-joiner; it must come back byte for
  // byte, and empty data still makes an empty file.
  const std::string name = unique("تصویر ساخته‌شده.jpg");
  auto saved = save(name, "");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(*saved));
  EXPECT_EQ(fs::file_size(*saved), 0u);
  EXPECT_EQ(path_utf8(saved->filename()), name);
  // The answer is the folder and the name joined with a backslash, not a relative name.
  EXPECT_EQ(path_utf8(*saved), path_utf8(folder_) + "\\" + name);
}

TEST_F(DownloadsTest, ANewFileNeverReplacesOneAndIsKeptOrRemoved) {
  const fs::path path = folder_ / utf8_path(unique("taken.bin"));
  made_.push_back(path);
  // The outer result holds an OS error; the inner one is empty when the name is already taken, and
  // holds the new file otherwise.
  auto first = NewFile::create(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*first)->write(bytes));
  // keep consumes the file, leaving it on disk under its name.
  ASSERT_TRUE(std::move(**first).keep());
  // A taken name is not an error: the call succeeds with no file, and the existing bytes stay 1,
  // 2, 3.
  auto second = NewFile::create(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(path), std::string("\x01\x02\x03", 3));

  const fs::path dropped = folder_ / utf8_path(unique("dropped.bin"));
  made_.push_back(dropped);
  auto third = NewFile::create(dropped);
  ASSERT_TRUE(third && *third);
  ASSERT_TRUE((*third)->write(bytes));
  // remove consumes a written file and deletes it.
  std::move(**third).remove();
  EXPECT_FALSE(fs::exists(dropped));

  // A folder that is not there is an error with the system's text.
  auto missing = NewFile::create(folder_ / L"no such folder" / L"x");
  ASSERT_FALSE(missing);
  // The text comes from the system, and the test looks only for "os error" in it.
  EXPECT_NE(missing.error().message().find("os error"), std::string::npos)
      << missing.error().message();
}

// A text refused in its last piece, after the others were written, leaves no file.
TEST_F(DownloadsTest, ALongTextIsWrittenWholeOrNotAtAll) {
  // 4 << 20 is 4194304 characters; the saved file must be 3 << 20, 3145728 bytes, three bytes for
  // each four characters.
  std::string text(size_t{4} << 20, 'A');
  const std::string name = unique("long.bin");
  auto saved = save(name, text);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(*saved), size_t{3} << 20);
  // '*' is symbol 42; at six from the end it sits in the last piece, so the error names offset
  // 4194298.
  text[text.size() - 6] = '*';
  EXPECT_EQ(save(name, text),
            std::unexpected("Invalid symbol 42, offset " + std::to_string(text.size() - 6) + "."));
  // The first save took the plain name, so a second write would have gone to " (2)"; its absence
  // shows the refusal left no file.
  EXPECT_FALSE(fs::exists(folder_ / utf8_path(unique("long (2).bin"))));
}

}  // namespace
}  // namespace velmar
