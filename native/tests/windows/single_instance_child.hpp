#pragma once
// The later start that the single-instance tests run: this executable started with
// kChildFlag, the identifier and the wait in milliseconds, then the arguments to hand.

#include <optional>
#include <string_view>

namespace velmar::wintest {

inline constexpr std::wstring_view kChildFlag = L"--later-start";
// Exit codes of the later start.
inline constexpr unsigned long kHandedOver = 0;
inline constexpr unsigned long kUnreachable = 3;
inline constexpr unsigned long kPrimary = 4;
inline constexpr unsigned long kFailed = 5;

// Runs the later start when the command line asks for it; answers its exit code, or
// nothing for an ordinary test run.
std::optional<unsigned long> run_later_start();

}  // namespace velmar::wintest
