#include "platform/platform.hpp"

namespace velmar {

Platform make_linux_platform() {
  Platform p;
  return p;
}

}  // namespace velmar
