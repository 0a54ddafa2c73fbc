#pragma once
// Our own declarations of the two UI Automation client interfaces the program calls,
// written from their documented layout: each interface's methods in the order of its
// definition, after IUnknown's three. Slots the program never calls are placeholders of
// the right count; only the calls we make carry their real signatures. The Windows tests
// hold the order against the system's uiautomationclient.h where it declares them.

#include <windows.h>

#include <oleauto.h>
#include <unknwn.h>

#include "platform/accessibility.hpp"

namespace velmar::uia {

// CUIAutomation and IUIAutomation.
inline constexpr CLSID kCUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr IID kIUIAutomation = {
    0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

// Each interface's slots in order, as one list that both the declarations and the check
// read.
// IUIAutomationElement up to CurrentIsPassword.
#define VELMAR_UIA_ELEMENT_SLOTS(X)                    \
  X(SetFocus, ())                                      \
  X(GetRuntimeId, (void*))                             \
  X(FindFirst, (void*, void*, void*))                  \
  X(FindAll, (void*, void*, void*))                    \
  X(FindFirstBuildCache, (void*, void*, void*, void*)) \
  X(FindAllBuildCache, (void*, void*, void*, void*))   \
  X(BuildUpdatedCache, (void*, void*))                 \
  X(GetCurrentPropertyValue, (void*, void*))           \
  X(GetCurrentPropertyValueEx, (void*, void*, void*))  \
  X(GetCachedPropertyValue, (void*, void*))            \
  X(GetCachedPropertyValueEx, (void*, void*, void*))   \
  X(GetCurrentPatternAs, (void*, void*, void*))        \
  X(GetCachedPatternAs, (void*, void*, void*))         \
  X(GetCurrentPattern, (void*, void*))                 \
  X(GetCachedPattern, (void*, void*))                  \
  X(GetCachedParent, (void*))                          \
  X(GetCachedChildren, (void*))                        \
  X(get_CurrentProcessId, (void*))                     \
  X(get_CurrentControlType, (void*))                   \
  X(get_CurrentLocalizedControlType, (BSTR * value))   \
  X(get_CurrentName, (BSTR * value))                   \
  X(get_CurrentAcceleratorKey, (void*))                \
  X(get_CurrentAccessKey, (void*))                     \
  X(get_CurrentHasKeyboardFocus, (void*))              \
  X(get_CurrentIsKeyboardFocusable, (void*))           \
  X(get_CurrentIsEnabled, (void*))                     \
  X(get_CurrentAutomationId, (void*))                  \
  X(get_CurrentClassName, (void*))                     \
  X(get_CurrentHelpText, (void*))                      \
  X(get_CurrentCulture, (void*))                       \
  X(get_CurrentIsControlElement, (void*))              \
  X(get_CurrentIsContentElement, (void*))              \
  X(get_CurrentIsPassword, (BOOL * value))

// IUIAutomation up to GetFocusedElement.
#define VELMAR_UIA_AUTOMATION_SLOTS(X)                   \
  X(CompareElements, (void*, void*, void*))              \
  X(CompareRuntimeIds, (void*, void*, void*))            \
  X(GetRootElement, (void*))                             \
  X(ElementFromHandle, (void*, void*))                   \
  X(ElementFromPoint, (POINT point, Element * *element)) \
  X(GetFocusedElement, (Element * *element))

#define VELMAR_UIA_DECLARE_SLOT(name, params) virtual HRESULT STDMETHODCALLTYPE name params = 0;
struct Element : IUnknown {
  VELMAR_UIA_ELEMENT_SLOTS(VELMAR_UIA_DECLARE_SLOT)
};
struct Automation : IUnknown {
  VELMAR_UIA_AUTOMATION_SLOTS(VELMAR_UIA_DECLARE_SLOT)
};
#undef VELMAR_UIA_DECLARE_SLOT

// The three properties of an element; what cannot be read is its empty value. Every
// returned string is freed after it is decoded.
ElementInfo element_info(Element& element);

}  // namespace velmar::uia
