#pragma once
// Display texts of the errors that command bodies pass on unchanged.

#include <string>
#include <system_error>

namespace velmar {

// A failure of the window framework (a failed blocking task, window operation or path
// lookup) already carries its display text.
inline std::string shell_error_text(std::string error) {
  return error;
}

// A file-system failure: the system's message and its code, "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& error);

}  // namespace velmar
