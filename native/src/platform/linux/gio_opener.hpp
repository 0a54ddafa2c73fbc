#pragma once
// Addresses to the default handler through GIO; the file manager through the freedesktop
// FileManager1 interface on the session bus.

#include <memory>

#include "platform/system_opener.hpp"

namespace velmar {

std::shared_ptr<SystemOpener> make_gio_opener();

}  // namespace velmar
