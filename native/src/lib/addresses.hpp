#pragma once

#include "lib/command_context.hpp"

namespace velmar {

// Service addresses handed to the system browser.
Reply open_url(CommandContext& ctx, const std::string& url);

}  // namespace velmar
