// UI Automation in the multithreaded apartment. COM is initialised at every use and never
// uninitialised: the blocking pool's threads keep it for their whole life.

#include <objbase.h>

#include "platform/windows/uia_com.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "platform/windows/windows_backends.hpp"

namespace velmar {

namespace uia {

namespace {

std::string take_text(HRESULT hr, BSTR text) {
  std::string out;
  if (SUCCEEDED(hr) && text) out = win::to_utf8(std::wstring_view(text, SysStringLen(text)));
  SysFreeString(text);  // also a string handed back with a failure
  return out;
}

}  // namespace

ElementInfo element_info(Element& element) {
  ElementInfo info;
  BSTR name = nullptr;
  HRESULT hr = element.get_CurrentName(&name);
  info.name = take_text(hr, name);
  BSTR role = nullptr;
  hr = element.get_CurrentLocalizedControlType(&role);
  info.role = take_text(hr, role);
  BOOL password = FALSE;
  info.password = SUCCEEDED(element.get_CurrentIsPassword(&password)) && password != FALSE;
  return info;
}

}  // namespace uia

namespace {

win::ComRef<uia::Automation> create_automation() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  win::ComRef<uia::Automation> automation;
  if (FAILED(CoCreateInstance(uia::kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                              uia::kIUIAutomation, reinterpret_cast<void**>(automation.put())))) {
    automation.reset();
  }
  return automation;
}

class UiaAccessibility final : public Accessibility {
 public:
  bool focused_is_password() override {
    auto automation = create_automation();
    if (!automation) return false;
    win::ComRef<uia::Element> element;
    if (FAILED(automation->GetFocusedElement(element.put())) || !element) return false;
    BOOL password = FALSE;
    return SUCCEEDED(element->get_CurrentIsPassword(&password)) && password != FALSE;
  }

  ElementInfo element_at_point(int32_t x, int32_t y) override {
    auto automation = create_automation();
    if (!automation) return {};
    win::ComRef<uia::Element> element;
    if (FAILED(automation->ElementFromPoint(POINT{x, y}, element.put())) || !element) return {};
    return uia::element_info(*element.get());
  }
};

}  // namespace

std::shared_ptr<Accessibility> make_uia_accessibility() {
  return std::make_shared<UiaAccessibility>();
}

}  // namespace velmar
