/*
 * Exercises the save_download command and its helpers against real temporary folders.
 * clean_file_name strips nine characters and cuts the name to a character limit, turning each
 * broken UTF-8 sequence into one U+FFFD. unique_download_path inserts a number before the last dot
 * until the name is free. A save decodes strict Base64, writes the file into the Downloads folder
 * given by a fake folder provider, reveals it through the fake opener and answers its path. The
 * tests fix the order of errors, in which a decoding error wins over folder, name and space
 * failures. They also check whole-or-nothing writes, a 255-byte name limit, that links are not
 * followed, and distinct names under concurrent saves.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/downloads.hpp"
#include "base/base64.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_files.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A folder of its own for each test, removed afterwards.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmar-files-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable buffer;
    // each test gets its own new folder.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode returns NUL and high bytes exactly as written.
  return {std::istreambuf_iterator<char>(in), {}};
}

void touch(const fs::path& p, const std::string& content = "old") {
  // Creates or truncates p with the given content. The default "old" lets tests show later that a
  // file was left untouched.
  std::ofstream(p, std::ios::binary) << content;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  // Keeps only bare names, so sets compare the same whatever the temporary path is.
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(CleanFileName, DropsTheNineForbiddenCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // The removed characters are backslash, slash, colon, star, question mark, quote, both angle
  // brackets and bar. Spaces, dots and tabs stay. The limit counts characters rather than bytes,
  // and removed characters do not count: a:b:c:d with limit 3 gives abc.
  const Case cases[] = {
      {"a/b:c?.png", 120, "abc.png"},
      {"\\/:*?\"<>|", 120, ""},
      {" .tab\there. ", 120, " .tab\there. "},
      {"ab", 0, ""},
      {"a:b:c:d", 3, "abc"},
      {"گربه‌ی ناز.png", 5, "گربه‌"},  // ZWNJ counts as one character
      {"😀x", 1, "😀"},
      // A broken sequence is one character, U+FFFD, and takes no byte after it along.
      {"\xC3/x", 120, "\uFFFDx"},
      {"\xE2\x82/\xF0\x9F\x98", 120, "\uFFFD\uFFFD"},
      {"\xFF\xC3/x", 2, "\uFFFD\uFFFD"},
  };
  // Example: for \xFF\xC3/x with limit 2, each stray byte becomes one U+FFFD and the slash is
  // dropped. That reaches the limit, so x is cut.
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in, c.limit), c.out) << c.in;
}

TEST(UniqueDownloadPath, NumbersTheStemBeforeTheLastDot) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::string next;
  };
  // The number goes before the last dot, so x.tar.gz becomes x.tar (2).gz. A name whose only dot
  // is at the start has no extension, so .profile becomes .profile (2). The names . and .. give an
  // empty stem.
  const Case cases[] = {
      {"x.png", "x (2).png"},
      {"x.tar.gz", "x.tar (2).gz"},
      {".profile", ".profile (2)"},
      {"notes", "notes (2)"},
      {"x.", "x (2)."},
      {"..x", ". (2).x"},
      {".", " (2)"},
      {"..", " (2)"},
  };
  for (const auto& c : cases) {
    // No file is created for . and .., yet both still come back numbered.
    if (c.name != "." && c.name != "..") touch(dir.path / c.name);
    EXPECT_EQ(unique_download_path(dir.path, c.name), dir.path / c.next) << c.name;
  }
  // A free name comes back unchanged, with no number.
  EXPECT_EQ(unique_download_path(dir.path, "free.png"), dir.path / "free.png");
}

class SaveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads is a real subfolder of the temporary root, so tests can also check that nothing
    // appears beside it.
    downloads = root.path / "Downloads";
    fs::create_directory(downloads);
    folders->downloads = downloads;
    app.platform().folders = folders;
    app.platform().opener = opener;
  }
  // The default data QQ== decodes to the single byte A, which expect_saved checks.
  shell::Result<Json> save(const std::string& name, const std::string& data = "QQ==") {
    return fake::call(app, "save_download", {{"name", name}, {"data", data}}, "main");
  }
  // Saves and expects the file under that name in the Downloads folder.
  void expect_saved(const std::string& name, const std::string& as) {
    auto r = save(name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    // The answer is the full saved path as a JSON string.
    EXPECT_EQ(*r, Json((downloads / as).string())) << name;
    EXPECT_EQ(read_file(downloads / as), "A") << name;
  }
  TempFolder root;
  fs::path downloads;
  fake::FakeApp app;
  std::shared_ptr<fake::FakeUserFolders> folders = std::make_shared<fake::FakeUserFolders>();
  std::shared_ptr<fake::FakeOpener> opener = std::make_shared<fake::FakeOpener>();
};

TEST_F(SaveDownload, CleansTheNameAndRevealsTheFile) {
  expect_saved("a/b:c?.png", "abc.png");
  // The opener is asked to reveal the cleaned path, once.
  EXPECT_EQ(opener->revealed(), std::vector<fs::path>{downloads / "abc.png"});
}

TEST_F(SaveDownload, AnEmptyNameBecomesVelmar) {
  // An empty name, or one that cleans to nothing, falls back to the default name, which is then
  // numbered like any other.
  expect_saved("", "velmar");
  expect_saved("\\/:*?\"<>|", "velmar (2)");
}

TEST_F(SaveDownload, ATakenNameGetsTheNextNumber) {
  expect_saved("x.png", "x.png");
  expect_saved("x.png", "x (2).png");
  expect_saved("x.png", "x (3).png");
  touch(downloads / "x.tar.gz");
  expect_saved("x.tar.gz", "x.tar (2).gz");
  touch(downloads / ".profile");
  expect_saved(".profile", ".profile (2)");
  // Numbering never overwrites: the file that already existed keeps its content.
  EXPECT_EQ(read_file(downloads / "x.tar.gz"), "old");
}

TEST_F(SaveDownload, KeepsTheFirst120Characters) {
  expect_saved(std::string(130, 'n'), std::string(120, 'n'));
  // Forbidden characters are removed before cutting, so ten colons followed by 125 letters yield
  // exactly 120 letters.
  expect_saved(std::string(10, ':') + std::string(125, 'm'), std::string(120, 'm'));
  std::string persian;
  for (int i = 0; i < 120; ++i) persian += "س";
  // 120 two-byte letters make 240 bytes, which is under 255, so the name is kept whole.
  ASSERT_EQ(persian.size(), 240u);
  expect_saved(persian, persian);
}

TEST_F(SaveDownload, ALongNameFitsTheFileSystemAndKeepsItsExtension) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 120 characters each, 3 or 4 bytes a character: beyond the 255 bytes of a name.
  const std::string names[] = {repeat("漢", 116) + ".png", repeat("😀", 115) + ".webm",
                               repeat("漢", 120)};
  for (const auto& name : names) {
    // The expected extension runs from the last dot; the third name has none.
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    const std::string stem = name.substr(0, name.size() - extension.size());
    // The second round finds the first file, so the number is added and the stem has to shrink
    // further to leave room for it.
    for (int round = 0; round < 2; ++round) {
      auto r = save(name);
      ASSERT_TRUE(r) << r.error();
      const std::string saved = fs::path(r->get<std::string>()).filename().string();
      EXPECT_LE(saved.size(), 255u);
      // More than 240 bytes shows the stem is cut only as far as needed, not shortened to some
      // much smaller size.
      EXPECT_GT(saved.size(), 240u);
      EXPECT_TRUE(saved.ends_with((round == 0 ? "" : " (2)") + extension)) << saved;
      const std::string saved_stem =
          saved.substr(0, saved.size() - extension.size() - (round == 0 ? 0 : 4));
      // The kept stem is a prefix of the original: cutting removes only from the stem's end.
      EXPECT_TRUE(stem.starts_with(saved_stem)) << saved;
    }
  }
}

TEST_F(SaveDownload, DataMustBeCanonicalBase64) {
  // The refused texts are: missing padding, a trailing newline, an inner newline, nonzero leftover
  // bits in QR==, a leading space and a trailing NUL.
  const std::string refused[] = {"QQ", "QQ==\n", "Q\nQ=", "QR==", " QQ==", "QQ=="s + '\0'};
  for (const auto& data : refused) {
    // The expected error is whatever decode_base64 gives for the same input, so the command passes
    // that text on unchanged.
    EXPECT_EQ(save("a.bin", data), std::unexpected(decode_base64(data).error())) << data;
  }
  // None of the refused texts leaves a file behind.
  EXPECT_TRUE(names_in(downloads).empty());

  // An empty text is valid and writes an empty file.
  ASSERT_TRUE(save("empty.bin", ""));
  EXPECT_TRUE(fs::exists(downloads / "empty.bin"));
  EXPECT_EQ(fs::file_size(downloads / "empty.bin"), 0u);
  // Uses both + and / and bytes above 127, checking the standard alphabet and binary output.
  ASSERT_TRUE(save("bytes.bin", "AP+A/w=="));
  EXPECT_EQ(read_file(downloads / "bytes.bin"), "\x00\xff\x80\xff"s);
}

// A text of several pieces is written whole; one refused anywhere, even in its last piece
// after the others were written, leaves no file.
TEST_F(SaveDownload, ALongTextIsWrittenWholeOrNotAtAll) {
  // Half of 5 MiB plus one byte, so the Base64 text is over 3.3 MiB long.
  std::vector<uint8_t> bytes((size_t{5} << 20) / 2 + 1);
  // The byte value depends on position, so a misplaced or repeated piece would change the content.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
  const std::string text = encode_base64(bytes);
  ASSERT_TRUE(save("long.bin", text));
  EXPECT_EQ(read_file(downloads / "long.bin"), std::string(bytes.begin(), bytes.end()));

  // Faults are placed near the start, at the 1 MiB offset, just before the end, and inside the
  // last four-symbol group.
  const size_t end = text.size();
  const struct {
    size_t at;
    std::string error;
  } faults[] = {
      {5, "Invalid symbol 42, offset 5."},
      {size_t{1} << 20, fmt::format("Invalid symbol 42, offset {}.", size_t{1} << 20)},
      {end - 5, fmt::format("Invalid symbol 42, offset {}.", end - 5)},
      {end - 3, fmt::format("Invalid symbol 42, offset {}.", end - 3)},
  };
  for (const auto& f : faults) {
    std::string bad = text;
    // 42 is the character code of *, which is the symbol the error names.
    bad[f.at] = '*';
    EXPECT_EQ(save("bad.bin", bad), std::unexpected(f.error)) << f.at;
    // Only the earlier good file remains: a bad text leaves neither bad.bin nor any numbered or
    // partial file.
    EXPECT_EQ(names_in(downloads), std::set<std::string>{"long.bin"}) << f.at;
  }
  // Failed saves reveal nothing.
  EXPECT_EQ(opener->revealed(), std::vector<fs::path>{downloads / "long.bin"});
}

// Whatever else fails, a text that is not Base64 is what the answer names.
TEST_F(SaveDownload, ABadTextIsNamedBeforeOtherFailures) {
  // The bad symbol sits at offset 2^20 + 5, after more than a megabyte of valid text.
  const std::string bad = "QUJD" + std::string(1 << 20, 'A') + "Q*==";
  const std::string fault = fmt::format("Invalid symbol 42, offset {}.", (1 << 20) + 5);
  const struct {
    const char* what;
    std::function<void()> arrange;
    // Default name for the cases that do not set their own.
    std::string name = "x.png";
  } cases[] = {
      {"no folder known", [&] { folders->fail = "the home folder is not known"; }},
      {"a folder that is not there", [&] { folders->downloads = root.path / "missing"; }},
      {"a name with NUL", [] {}, "a\0b.png"s},
      {"every name taken",
       [&] {
         touch(downloads / "x.png");
         for (int n = 2; n <= 999; ++n) touch(downloads / ("x (" + std::to_string(n) + ").png"));
       }},
  };
  for (const auto& c : cases) {
    // Each case arranges one other failure, and the answer must still be the decoding error.
    c.arrange();
    EXPECT_EQ(save(c.name, bad), std::unexpected(fault)) << c.what;
    // Restores the folder provider so the next case meets only its own failure. The files touched
    // by the last case stay in place and are checked below.
    folders->fail.reset();
    folders->downloads = downloads;
  }
  // The existing x.png, created in the last case, is not overwritten.
  EXPECT_EQ(read_file(downloads / "x.png"), "old");
  EXPECT_TRUE(opener->revealed().empty());
}

// Files may grow to 1 MiB here: a write past it fails with the system's text.
class FileSizeLimit {
 public:
  // Lowers only the soft limit to 1 MiB and keeps the hard limit. SIGXFSZ is ignored so that an
  // oversized write fails with EFBIG instead of killing the test process.
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  // Puts back the original limit and the earlier signal handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  // The handler returned by std::signal, restored on destruction.
  void (*old_signal_)(int) = nullptr;
};

// A write that fails part way keeps what was written, as the system left it, unless the
// rest of the text is refused: then there is no file, as if the text had been read first.
TEST_F(SaveDownload, AWriteFailingPartWayKeepsItsFileUnlessTheTextIsBad) {
  // 3 MiB of data, three times the file size limit.
  const std::string text = encode_base64(std::vector<uint8_t>(size_t{3} << 20, 7));
  std::string bad = text;
  // The fault lies far past the point where the size limit stops a write.
  bad[text.size() - 9] = '*';
  // The limit holds from here until the end of the test.
  const FileSizeLimit limit;
  EXPECT_EQ(save("big.bin", text), std::unexpected(std::string("File too large (os error 27)")));
  // The partial file stays on disk at exactly the limit.
  EXPECT_EQ(fs::file_size(downloads / "big.bin"), size_t{1} << 20);
  EXPECT_EQ(save("bad.bin", bad),
            std::unexpected(fmt::format("Invalid symbol 42, offset {}.", text.size() - 9)));
  // bad.bin never appears, even though its valid beginning alone would fit under the limit.
  EXPECT_EQ(names_in(downloads), std::set<std::string>{"big.bin"});
  EXPECT_TRUE(opener->revealed().empty());
}

TEST_F(SaveDownload, NothingIsWrittenOutsideTheFolder) {
  // Slashes and backslashes are removed by cleaning, so ../escape becomes ..escape and /tmp/escape
  // becomes tmpescape. The bare . and .. names are numbered instead.
  const std::string names[] = {"..",
                               ".",
                               "../escape",
                               "..\\escape",
                               "/tmp/escape",
                               "....//escape",
                               "../../../../etc/passwd",
                               "sub/../../escape"};
  for (const auto& name : names) {
    auto r = save(name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    const fs::path saved = r->get<std::string>();
    // Every answer's parent is Downloads itself.
    EXPECT_EQ(saved.parent_path(), downloads) << name;
    EXPECT_TRUE(fs::is_regular_file(saved)) << name;
  }
  // Nothing was created beside Downloads in the temporary root.
  EXPECT_EQ(names_in(root.path), std::set<std::string>{"Downloads"});
  // .. and . both clean to an empty stem and are always numbered, taking (2) and then (3), each
  // with a leading space.
  EXPECT_TRUE(names_in(downloads).contains(" (2)"));
  EXPECT_TRUE(names_in(downloads).contains(" (3)"));
}

TEST_F(SaveDownload, ALinkIsNeverFollowed) {
  // A dangling link takes the name x.png and points outside the folder.
  fs::create_symlink(root.path / "target.png", downloads / "x.png");
  expect_saved("x.png", "x (2).png");
  // The link's target was never created, so the write did not go through the link, and the link's
  // name counts as taken.
  EXPECT_FALSE(fs::exists(root.path / "target.png"));
}

TEST_F(SaveDownload, ANameWithNulIsRefused) {
  // NUL is not one of the nine removed characters, so the name is refused with its own text rather
  // than cleaned.
  EXPECT_EQ(save("a\0b.png"s),
            std::unexpected(std::string("file name contained an unexpected NUL byte")));
  EXPECT_TRUE(names_in(downloads).empty());
}

TEST_F(SaveDownload, AllNumbersTakenWritesNothing) {
  touch(downloads / "x.png");
  // Fills x.png and x (2).png through x (999).png, which is the whole range the numbering tries.
  for (int n = 2; n <= 999; ++n) touch(downloads / ("x (" + std::to_string(n) + ").png"));
  EXPECT_EQ(save("x.png"),
            std::unexpected(std::string("نام آزادی برای فایل در پوشه\u200cی Downloads پیدا نشد")));
  // Still only the 999 touched files: nothing new was written.
  EXPECT_EQ(names_in(downloads).size(), 999u);
  EXPECT_EQ(read_file(downloads / "x.png"), "old");
  EXPECT_EQ(read_file(downloads / "x (999).png"), "old");
  EXPECT_TRUE(opener->revealed().empty());
}

TEST_F(SaveDownload, FolderAndWriteFailuresAreAnswered) {
  folders->fail = "the home folder is not known";
  EXPECT_EQ(save("a.png"), std::unexpected(std::string("the home folder is not known")));
  folders->fail.reset();
  folders->downloads = root.path / "missing";
  // A missing Downloads folder is not created; the system's error text comes back instead.
  EXPECT_EQ(save("a.png"), std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_TRUE(opener->revealed().empty());
}

TEST_F(SaveDownload, TheAnswerReplacesWhatIsNotText) {
  // The folder name contains a byte that is not valid UTF-8.
  folders->downloads = root.path / "D\xffl";
  fs::create_directory(folders->downloads);
  auto r = save("a.png");
  ASSERT_TRUE(r) << r.error();
  // The JSON answer shows U+FFFD in place of the bad byte, while the file is written under the
  // real byte path.
  EXPECT_EQ(*r, Json((root.path / "D\uFFFDl" / "a.png").string()));
  EXPECT_EQ(read_file(folders->downloads / "a.png"), "A");
}

TEST_F(SaveDownload, ARevealFailureIsIgnored) {
  // A failed reveal still answers the saved path.
  opener->fail_reveal = "no file manager";
  expect_saved("a.png", "a.png");
}

TEST_F(SaveDownload, SavesAtTheSameMomentGetDistinctNames) {
  constexpr int kSaves = 8;
  std::vector<std::string> answers(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // Each thread saves a different single byte under the same name, so distinct contents prove
    // that no save overwrote another.
    threads.emplace_back([&, i] {
      auto r = save("same.png", encode_base64(std::vector<uint8_t>(1, static_cast<uint8_t>(i))));
      // If a save failed, its error text is stored instead and fails the parent check below.
      answers[i] = r ? r->get<std::string>() : r.error();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& a : answers) {
    ASSERT_EQ(fs::path(a).parent_path(), downloads) << a;
    contents.insert(read_file(a));
  }
  EXPECT_EQ(contents.size(), static_cast<size_t>(kSaves));
  // Eight files with eight different contents: each save claimed a name of its own.
  EXPECT_EQ(names_in(downloads).size(), static_cast<size_t>(kSaves));
}

}  // namespace
}  // namespace velmar
