#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// Files saved into the Downloads folder.
Reply save_download(CommandContext& ctx, const std::string& name, const std::string& data);

}  // namespace velmar
