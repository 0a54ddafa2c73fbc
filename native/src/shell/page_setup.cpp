/*
 * Fills the service origin into injected page scripts and decides whether a followed link's scheme
 * belongs to an outside program, comparing schemes without regard to case.
 */
#include "shell/page_setup.hpp"

#include <algorithm>
#include <cctype>

#include "shell/json.hpp"

namespace velmar::shell {

namespace {

constexpr std::string_view kOriginPlaceholder = "\"@VELMAR_SERVICE_ORIGIN@\"";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::vector<std::string> with_service_origin(const std::vector<std::string>& scripts,
                                             std::string_view origin) {
  // The origin is written as a JSON string literal, so quotes and backslashes in it are escaped;
  // the placeholder carries its own quotes and is replaced whole.
  const std::string quoted = Json(std::string(origin)).dump();
  std::vector<std::string> out;
  for (std::string script : scripts) {
    for (auto at = script.find(kOriginPlaceholder); at != std::string::npos;
         at = script.find(kOriginPlaceholder, at + quoted.size())) {
      script.replace(at, kOriginPlaceholder.size(), quoted);
    }
    out.push_back(std::move(script));
  }
  return out;
}

bool is_external_link(std::string_view uri) {
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"http:", "https:", "mailto:", "tel:"},
      [uri](std::string_view scheme) { return starts_with_ignoring_case(uri, scheme); });
}

}  // namespace velmar::shell
