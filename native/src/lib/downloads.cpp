/*
 * Saving a download answers the not_available text whatever the name and data.
 */
#include "lib/downloads.hpp"

namespace velmar {

Reply save_download(CommandContext&, const std::string&, const std::string&) {
  return std::unexpected(not_available("save_download"));
}

}  // namespace velmar
