/*
 * Runs a later start of the program inside a test's child process. Given the child flag, it claims
 * the single instance under the given identifier, handing over its remaining arguments, and
 * returns a code for the outcome; any other command line gives no code.
 */
#include "single_instance_child.hpp"

#include <string>
#include <vector>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/process.hpp"
#include "shell/windows/single_instance.hpp"

namespace velmar::wintest {

std::optional<unsigned long> run_later_start() {
  auto args = shell::windows::process_arguments();
  // A child start needs the executable, the flag, an identifier and a wait in milliseconds; fewer
  // than four arguments means this is not one.
  if (args.size() < 4 || args[1] != win::to_utf8(kChildFlag)) return std::nullopt;
  const std::string identifier = args[2];
  const auto wait = std::chrono::milliseconds(std::stoi(args[3]));
  // The hand-over carries the arguments as the program would get them: the executable,
  // then what follows the test's own three.
  std::vector<std::string> handed{args[0]};
  // For example, {exe, flag, id, "500", link} hands over {exe, link} and waits 500 ms.
  handed.insert(handed.end(), args.begin() + 4, args.end());
  auto claimed = shell::windows::SingleInstance::claim(
      identifier, {handed, shell::windows::current_folder()}, wait);
  if (!claimed) return kFailed;
  switch (claimed->first) {
    case shell::windows::SingleInstance::Outcome::handed_over:
      return kHandedOver;
    case shell::windows::SingleInstance::Outcome::unreachable:
      return kUnreachable;
    case shell::windows::SingleInstance::Outcome::primary:
      return kPrimary;
  }
  // Reached only for an outcome outside the three handled cases.
  return kFailed;
}

}  // namespace velmar::wintest
