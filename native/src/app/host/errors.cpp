/*
 * Turns a file-system error code into its display text, adding the numeric code only for the
 * system and generic categories.
 */
#include "app/host/errors.hpp"

#include <fmt/format.h>

namespace velmar {

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

}  // namespace velmar
