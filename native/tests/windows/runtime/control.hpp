#pragma once
// The control channel between a test and the test runtime (WebView2Loader.dll built from
// the fake web view): a named pipe the test serves, named by kControlVariable in the
// program's environment. Each process that loads the runtime connects once and speaks
// one JSON object a line: the runtime's events ({"event": …}) and answers ({"id": …}),
// the test's requests ({"id": …, "op": …}).

#include <windows.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmar::wintest::runtime {

inline constexpr wchar_t kControlVariable[] = L"VELMAR_TEST_RUNTIME_CONTROL";

// Reads whole lines from a pipe handle, keeping what follows the last one.
class LineReader {
 public:
  explicit LineReader(HANDLE pipe) : pipe_(pipe) {}
  // The next line as JSON; none once the pipe has ended or a line is not JSON.
  std::optional<nlohmann::json> next();

 private:
  HANDLE pipe_;
  std::string pending_;
};

// Writes one object as a line; false when the pipe has ended.
bool write_line(HANDLE pipe, const nlohmann::json& message);

// A time every process of the machine reads alike: 100 ns units since 1601.
unsigned long long precise_now();

}  // namespace velmar::wintest::runtime
