#pragma once
// The user's folders as the XDG user directories name them.

#include <memory>

#include "platform/user_folders.hpp"

namespace velmar {

std::shared_ptr<UserFolders> make_xdg_folders();

}  // namespace velmar
