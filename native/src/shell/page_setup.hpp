#pragma once
// What every backend does alike for its pages: the injected scripts with the service
// origin filled in, and which addresses a followed link may hand to the opener.

#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

// The scripts with every quoted "@VELMAR_SERVICE_ORIGIN@" replaced by the origin as a JSON
// string.
std::vector<std::string> with_service_origin(const std::vector<std::string>& scripts,
                                             std::string_view origin);

// An address of a scheme that the system's browser, mail or phone program takes.
bool is_external_link(std::string_view uri);

}  // namespace velmar::shell
