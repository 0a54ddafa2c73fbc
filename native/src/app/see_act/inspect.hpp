#pragma once

#include "app/host/command_context.hpp"
#include "app/host/texts.hpp"
#include "platform/accessibility.hpp"

namespace velmar {

// The element under a screenshot point, and the permission request.
Reply inspect(CommandContext& ctx, int32_t x, int32_t y);
Reply request_perm(CommandContext& ctx, const std::string& kind);

Json serialize_element_info(const ElementInfo& info);

}  // namespace velmar
