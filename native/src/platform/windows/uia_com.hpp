#pragma once
// Our own declarations of the two UI Automation client interfaces the program calls,
// written from their documented layout: each interface's methods in the order of its
// definition, after IUnknown's three. Slots the program never calls are placeholders of
// the right count; only the calls we make carry their real signatures.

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

// IUIAutomationElement up to CurrentIsPassword.
struct Element : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(void*, void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(void*, void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* value) = 0;
};

// IUIAutomation up to GetFocusedElement.
struct Automation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(Element** element) = 0;
};

// The three properties of an element; what cannot be read is its empty value. Every
// returned string is freed after it is decoded.
ElementInfo element_info(Element& element);

}  // namespace velmar::uia
