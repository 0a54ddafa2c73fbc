#pragma once
// The credential store over the freedesktop Secret Service (libsecret) on the session bus.

#include <memory>

#include "platform/credential_store.hpp"

namespace velmar {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace velmar
