// Our UI Automation declarations held against a full uiautomationclient.h, at compile
// time: its C layout names every slot of an interface in order, so each slot we declare
// must sit at the same place there. The build names Wine's header where it is installed;
// elsewhere the toolchain's own stands in, and one that does not declare the two interfaces
// (MinGW-w64 10's is a stub) leaves nothing to check against.

#define CINTERFACE
#include <windows.h>
#ifdef VELMAR_UIA_CLIENT_HEADER
// Wine's client header needs the enums of its own core header, which MinGW-w64's lacks.
#include VELMAR_UIA_CORE_HEADER
#include VELMAR_UIA_CLIENT_HEADER
#if !defined(__IUIAutomationElement_INTERFACE_DEFINED__) || \
    !defined(__IUIAutomation_INTERFACE_DEFINED__)
#error "the named uiautomationclient.h does not declare IUIAutomationElement and IUIAutomation"
#endif
#elif __has_include(<uiautomationclient.h>)
#include <uiautomationclient.h>
#endif

#include <cstddef>
#include <type_traits>

#include "platform/windows/uia_com.hpp"

namespace velmar::uia {
namespace {

// The index of the first slot that is not at its place after IUnknown's three; -1 when
// every one is.
template <size_t N>
consteval int first_misplaced(const size_t (&offsets)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (offsets[i] != (3 + i) * sizeof(void*)) return static_cast<int>(i);
  }
  return -1;
}

// A slot's parameters without the interface pointer of the C layout, and a member's.
template <class F>
struct CParameters;
template <class R, class This, class... A>
struct CParameters<R (*)(This*, A...)> {
  using type = R(A...);
};
template <class F>
struct MemberParameters;
template <class R, class C, class... A>
struct MemberParameters<R (C::*)(A...)> {
  using type = R(A...);
};
template <class Slot, class Member>
constexpr bool same_call =
    std::is_same_v<typename CParameters<Slot>::type, typename MemberParameters<Member>::type>;

#define VELMAR_UIA_ELEMENT_OFFSET(name, params) offsetof(IUIAutomationElementVtbl, name),
#define VELMAR_UIA_AUTOMATION_OFFSET(name, params) offsetof(IUIAutomationVtbl, name),

#ifdef __IUIAutomationElement_INTERFACE_DEFINED__
constexpr size_t kElementOffsets[] = {VELMAR_UIA_ELEMENT_SLOTS(VELMAR_UIA_ELEMENT_OFFSET)};
static_assert(first_misplaced(kElementOffsets) == -1,
              "a slot of uia::Element is not where IUIAutomationElement has it");
static_assert(same_call<decltype(IUIAutomationElementVtbl::get_CurrentName),
                        decltype(&Element::get_CurrentName)>);
static_assert(same_call<decltype(IUIAutomationElementVtbl::get_CurrentLocalizedControlType),
                        decltype(&Element::get_CurrentLocalizedControlType)>);
static_assert(same_call<decltype(IUIAutomationElementVtbl::get_CurrentIsPassword),
                        decltype(&Element::get_CurrentIsPassword)>);
#endif

#ifdef __IUIAutomation_INTERFACE_DEFINED__
constexpr size_t kAutomationOffsets[] = {VELMAR_UIA_AUTOMATION_SLOTS(VELMAR_UIA_AUTOMATION_OFFSET)};
static_assert(first_misplaced(kAutomationOffsets) == -1,
              "a slot of uia::Automation is not where IUIAutomation has it");
#endif

}  // namespace
}  // namespace velmar::uia
