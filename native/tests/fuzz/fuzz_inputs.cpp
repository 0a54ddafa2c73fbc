// Feeds arbitrary bytes to the parsers and helpers that take outside input: the JSON of
// a call as the bridge door and the dispatcher's readers see it, file names, page paths,
// label patterns, link arguments. Built in the sanitized build (build-asan); any
// sanitizer report or broken promise aborts. Run with files as arguments to replay
// them, or with none for generated inputs: fuzz_inputs [--runs N] [--seed S] [files].

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/downloads.hpp"
#include "app/config/assets.hpp"
#include "app/host/json_reader.hpp"
#include "app/see_act/action.hpp"
#include "app/see_act/keys.hpp"
#include "base/utf8.hpp"
#include "shell/acl.hpp"
#include "shell/deep_link.hpp"
#include "shell/json.hpp"

namespace {

using namespace velmar;

// Aborts instead of throwing, so the run stops at the first broken promise, and the message names
// which one.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// The loop relies on decode_utf8 moving i forward on success; a single failed decode makes the
// whole string invalid, and an empty string counts as valid.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

void one_input(std::string_view bytes) {
  // The call's arguments, as the door takes them.
  const JsonIn v = JsonIn::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The parse is told not to throw, so malformed bytes give a discarded value. Only a parsed value
  // within the nesting limit goes on to the readers.
  if (!v.is_discarded() && !nested_deeper_than(v, kMaxArgumentDepth)) {
    (void)describe_json_value(v);
    (void)read_action(v);
    (void)to_out(v).dump();
    // The value is read through CommandArgs under names and types commands use, so each typed
    // reader meets whatever kind of value the bytes produced, or a missing one.
    const shell::Payload payload = v;
    const CommandArgs args("fuzz", payload);
    (void)args.string("goal");
    (void)args.boolean("on");
    (void)args.i32("x");
    (void)args.any("detail");
  }
  // The same bytes as text.
  require(valid_utf8(to_valid_utf8(bytes)), "to_valid_utf8 answers valid UTF-8");
  // Whatever the bytes, the cleaned name must be valid UTF-8 and contain none of the nine
  // characters checked below.
  const std::string name = clean_file_name(bytes, kLongestFileName);
  require(valid_utf8(name), "a cleaned name is valid UTF-8");
  require(name.find_first_of("\\/:*?\"<>|") == std::string::npos, "no forbidden character");
  require(valid_utf8(percent_decode_path(bytes)), "a decoded path is valid UTF-8");
  // Whatever bytes go in, the Exec value must contain no CR or LF.
  const std::string exec = shell::desktop_exec_argument(bytes);
  require(exec.find_first_of("\r\n") == std::string::npos, "the Exec value stays one line");
  (void)shell::url_scheme(bytes);
  (void)parse_key_combo(bytes);
  // The first half and the second half go in as the two arguments; an odd length gives the second
  // half the extra byte, so 5 bytes split 2 and 3.
  const size_t half = bytes.size() / 2;
  (void)shell::label_matches(bytes.substr(0, half), bytes.substr(half));
}

// Inputs that mix JSON's tokens with stray bytes, deep nesting and pattern characters.
std::string generated(std::mt19937_64& rng) {
  // Built once and shared by every call; mixes JSON tokens, boundary numbers, pattern and path
  // characters, line breaks and raw multi-byte sequences.
  static const std::vector<std::string> pieces = {"{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  ",",
                                                  ":",
                                                  "\"",
                                                  "\\",
                                                  "\"type\"",
                                                  "\"click\"",
                                                  "\"x\"",
                                                  "1",
                                                  "-0",
                                                  "1e999",
                                                  "2147483648",
                                                  "null",
                                                  "true",
                                                  "*",
                                                  "?",
                                                  "[!a-z]",
                                                  "/",
                                                  "%",
                                                  "%2F",
                                                  "\xC3",
                                                  "\xE2\x82",
                                                  "\xF0\x9F\x98",
                                                  "\xED\xA0\x80",
                                                  "\xC2\x85",
                                                  "\n",
                                                  "\r",
                                                  "a",
                                                  "ctrl+",
                                                  "\"detail\":",
                                                  "velmar://",
                                                  "😀",
                                                  "می‌شود"};
  std::string out;
  // Zero to 63 pieces, so the empty input comes up too.
  const size_t n = rng() % 64;
  for (size_t i = 0; i < n; ++i) {
    // About one piece in eight is a single random byte.
    if (rng() % 8 == 0) {
      out += static_cast<char>(rng() % 256);
    } else if (rng() % 16 == 0) {
      // Of the remaining pieces, one in 16 is a run of up to 399 copies of '[' or '{' (picked by
      // indexing the two-character literal), which tests the nesting limit.
      out.append(rng() % 400, "[{"[rng() % 2]);
    } else {
      out += pieces[rng() % pieces.size()];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 100000 generated inputs from seed 1; the generator is deterministic, so the same
  // seed gives the same inputs again.
  long runs = 100000;
  uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      // strtol gives 0 for a non-number, and 0 or a negative count runs no generated inputs. A
      // flag given last with no value is taken as a file name.
      runs = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(a);
    }
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // Reads the whole file as raw bytes; a file that can't be opened gives an empty input.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    one_input(bytes);
  }
  // Generated inputs run only when no file was named, so replaying files never mixes in random
  // ones.
  if (files.empty()) {
    std::mt19937_64 rng(seed);
    for (long i = 0; i < runs; ++i) one_input(generated(rng));
    std::printf("%ld inputs, seed %llu: no fault\n", runs, static_cast<unsigned long long>(seed));
  }
  return 0;
}
