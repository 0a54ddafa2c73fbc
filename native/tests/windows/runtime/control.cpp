/*
 * Carries the line protocol of the control pipe: LineReader gathers raw reads until a newline and
 * parses each line as JSON, write_line sends one object per line, and precise_now gives a
 * timestamp every process reads alike.
 */
#include "windows/runtime/control.hpp"

namespace velmar::wintest::runtime {

std::optional<nlohmann::json> LineReader::next() {
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      nlohmann::json line = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      // Erasing through the newline keeps any bytes of the next line for the next call; a line
      // that does not parse ends reading just as a closed pipe does.
      pending_.erase(0, end + 1);
      if (line.is_discarded()) return std::nullopt;
      return line;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) || got == 0) return std::nullopt;
    pending_.append(buffer, got);
  }
}

bool write_line(HANDLE pipe, const nlohmann::json& message) {
  // The replace handler puts a replacement character where a string holds invalid UTF-8, so the
  // dump does not throw.
  const std::string text =
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  DWORD put = 0;
  return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
         put == text.size();
}

unsigned long long precise_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // The two 32-bit halves of the FILETIME are joined into one 64-bit count.
  return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace velmar::wintest::runtime
