// UI Automation. The element reading runs here on an element of our own; the real
// CUIAutomation needs a Windows machine: Wine 8 does not implement it, so those tests
// skip themselves with that reason wherever it cannot be created.

#include <gtest/gtest.h>

#include <objbase.h>

#include "platform/accessibility.hpp"
#include "platform/windows/uia_com.hpp"
#include "platform/windows/win_handles.hpp"
#include "platform/windows/windows_backends.hpp"
#include "test_window.hpp"

namespace velmar {
namespace {

// Reason given by tests that skip where CUIAutomation cannot be created.
constexpr const char* kNeedsWindows =
    "needs a real Windows machine: CUIAutomation cannot be created here (Wine 8 does not "
    "implement UI Automation)";

// CoInitializeEx's result is ignored: an earlier initialisation on this thread answers S_FALSE or
// a mode mismatch, and the probe needs only a usable COM.
bool automation_available() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The created instance is released when this goes out of scope; only success matters here.
  win::ComRef<IUnknown> unknown;
  return SUCCEEDED(CoCreateInstance(uia::kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                    uia::kIUIAutomation, reinterpret_cast<void**>(unknown.put())));
}

// An element whose three properties answer as told; the others are never called.
class ScriptedElement final : public uia::Element {
 public:
  // A null string makes the getter fail with E_FAIL and a null BSTR.
  const wchar_t* name = nullptr;  // null: the property fails
  const wchar_t* role = nullptr;
  HRESULT password_result = S_OK;
  BOOL password = FALSE;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so counting references and deleting are not needed.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetFocus() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeId(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFirst(void*, void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindAll(void*, void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFirstBuildCache(void*, void*, void*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllBuildCache(void*, void*, void*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BuildUpdatedCache(void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(void*, void*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(void*, void*, void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(void*, void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPatternAs(void*, void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPattern(void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPattern(void*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedParent(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedChildren(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentProcessId(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentControlType(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* value) override {
    return answer(role, value);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* value) override { return answer(name, value); }
  HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentClassName(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHelpText(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentCulture(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(void*) override { return E_NOTIMPL; }
  // The value is written even when password_result is a failure, so element_info must ignore it
  // then; the "every property fails" case checks this.
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* value) override {
    *value = password;
    return password_result;
  }

 private:
  // *value is nulled first so a failure leaves no stale pointer; a returned BSTR belongs to the
  // caller, as COM's out-parameter rule says.
  static HRESULT answer(const wchar_t* text, BSTR* value) {
    *value = nullptr;
    if (!text) return E_FAIL;
    *value = SysAllocString(text);
    return S_OK;
  }
};

TEST(UiaElementInfo, ThreePropertiesAndTheirEmptyValues) {
  struct Case {
    const char* what;
    const wchar_t* name;
    const wchar_t* role;
    HRESULT password_result;
    BOOL password;
    ElementInfo expected;
  };
  // A high surrogate with no low half after it.
  const wchar_t lone_half[] = {L'x', 0xD800, 0};
  // A failed property becomes empty while the others are still read; the password flag counts only
  // when its call succeeds. "\xEF\xBF\xBD" is U+FFFD in UTF-8, the replacement for the lone
  // surrogate.
  const Case cases[] = {
      {"all three", L"ذخیره", L"دکمه", S_OK, FALSE, {"ذخیره", "دکمه", false}},
      {"a password field", L"Password", L"edit", S_OK, TRUE, {"Password", "edit", true}},
      {"the name fails", nullptr, L"edit", S_OK, TRUE, {"", "edit", true}},
      {"every property fails", nullptr, nullptr, E_FAIL, TRUE, {"", "", false}},
      {"an unpaired surrogate", lone_half, L"", S_OK, FALSE, {"x\xEF\xBF\xBD", "", false}},
  };
  for (const auto& c : cases) {
    ScriptedElement element;
    element.name = c.name;
    element.role = c.role;
    element.password_result = c.password_result;
    element.password = c.password;
    EXPECT_EQ(uia::element_info(element), c.expected) << c.what;
  }
}

TEST(UiaAccessibility, EmptyAnswersWhereUiAutomationCannotBeCreated) {
  // This runs only where creation fails, checking that the backend then answers empty instead of
  // failing.
  if (automation_available()) GTEST_SKIP() << "UI Automation exists on this machine";
  auto a11y = make_uia_accessibility();
  EXPECT_EQ(a11y->element_at_point(10, 10), ElementInfo{});
  EXPECT_FALSE(a11y->focused_is_password());
}

TEST(UiaAccessibility, TheElementAtAPointOfATestWindow) {
  if (!automation_available()) GTEST_SKIP() << kNeedsWindows;
  // The default size 400×300 at (300, 200) covers screen x 300–699 and y 200–499, so (400, 300)
  // lies inside; the non-ASCII title tests the UTF-8 conversion.
  wintest::TestWindow window({.title = L"پنجره‌ی بازرسی", .x = 300, .y = 200});
  ASSERT_TRUE(window.bring_forward());
  auto info = make_uia_accessibility()->element_at_point(400, 300);
  EXPECT_EQ(info.name, "پنجره‌ی بازرسی");
  EXPECT_FALSE(info.role.empty());
  EXPECT_FALSE(info.password);
}

TEST(UiaAccessibility, AFocusedPasswordFieldIsReported) {
  if (!automation_available()) GTEST_SKIP() << kNeedsWindows;
  wintest::TestWindow window({.title = L"password", .x = 300, .y = 200});
  ASSERT_TRUE(window.bring_forward());
  HWND edit = nullptr;
  // The edit control belongs to the window's thread, which creates and focuses it.
  SendMessageTimeoutW(window.hwnd(), WM_NULL, 0, 0, SMTO_BLOCK, 1000, nullptr);
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_PASSWORD, 10, 10, 200, 24,
                         window.hwnd(), nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(edit);
  // SetFocus acts only on windows of the calling thread's input state, so the two threads' input
  // is joined first.
  AttachThreadInput(GetCurrentThreadId(), GetWindowThreadProcessId(window.hwnd(), nullptr), TRUE);
  SetFocus(edit);
  auto a11y = make_uia_accessibility();
  // Polled up to the default 20 s rather than checked once.
  EXPECT_TRUE(wintest::eventually([&] { return a11y->focused_is_password(); }));
  // The edit sits at client (10, 10) with size 200×24; the window has no frame, so it covers
  // screen x 310–509 and y 210–233, which holds (320, 220).
  EXPECT_TRUE(a11y->element_at_point(320, 220).password);
  DestroyWindow(edit);
}

}  // namespace
}  // namespace velmar
