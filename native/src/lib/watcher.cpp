#include "lib/watcher.hpp"

namespace velmar {

Reply watch(CommandContext&, bool) { return std::unexpected(not_available("watch")); }

}  // namespace velmar
