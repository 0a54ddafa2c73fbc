#pragma once
// The desktop's accessibility tree (UI Automation's counterpart). Any thread may call it;
// every call blocks on the applications it asks (bounded by the backend to about two
// seconds), so the program uses it from the blocking pool. Nothing here fails: what
// cannot be read is answered as its empty value.

#include <cstdint>
#include <string>

namespace velmar {

// What is known about one element. Texts are UTF-8.
struct ElementInfo {
  std::string name;
  std::string role;  // the localized control type ("push button")
  bool password = false;
  bool operator==(const ElementInfo&) const = default;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether the element with the keyboard focus is a password field; false when unknown.
  virtual bool focused_is_password() = 0;
  // The element at that screen point (desktop coordinates, physical pixels); the empty
  // ElementInfo when there is none or it cannot be read.
  virtual ElementInfo element_at_point(int32_t x, int32_t y) = 0;
};

}  // namespace velmar
