#include "platform/platform.hpp"

#include "platform/linux/gio_opener.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace velmar {

Platform make_linux_platform() {
  Platform p;
  p.credentials = make_secret_service_store();
  p.opener = make_gio_opener();
  p.folders = make_xdg_folders();
  return p;
}

}  // namespace velmar
