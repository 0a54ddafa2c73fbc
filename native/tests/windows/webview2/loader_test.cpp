// The WebView2 SDK under MinGW-w64: its header compiles with the build's warnings, a
// handler of ours implements one of its interfaces, and the loader beside this executable
// loads at run time with the entry points the header declares. Wine has no WebView2
// runtime, so there the loader reports it missing.

#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <type_traits>

namespace {

struct ModuleDeleter {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

// The entry point NAME of MODULE, typed as the header declares FUNCTION.
template <auto& Function>
auto entry(HMODULE module, const char* name) {
  return reinterpret_cast<std::add_pointer_t<std::remove_reference_t<decltype(Function)>>>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
}

Module load_loader() {
  return Module(
      LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
}

// Counts its references and calls; it lives on the test's stack, so a final release frees
// nothing.
class EnvironmentCreated final : public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown &&
        iid != IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Environment*) override {
    ++calls;
    return S_OK;
  }

  ULONG references = 1;
  int calls = 0;
};

class WebView2LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loader_) << "WebView2Loader.dll beside the test executable: error "
                         << GetLastError();
    auto browser_version = entry<GetAvailableCoreWebView2BrowserVersionString>(
        loader_.get(), "GetAvailableCoreWebView2BrowserVersionString");
    ASSERT_NE(browser_version, nullptr);
    LPWSTR version = nullptr;
    const HRESULT found = browser_version(nullptr, &version);
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(version, CoTaskMemFree);
    if (SUCCEEDED(found)) GTEST_SKIP() << "a WebView2 runtime is installed here";
    EXPECT_EQ(found, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(version, nullptr);
  }

  Module loader_ = load_loader();
};

TEST_F(WebView2LoaderTest, WithNoRuntimeTheEnvironmentIsRefusedAtOnce) {
  auto create = entry<CreateCoreWebView2EnvironmentWithOptions>(
      loader_.get(), "CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_NE(create, nullptr);
  EnvironmentCreated handler;
  EXPECT_EQ(create(nullptr, nullptr, nullptr, &handler), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Refused at once: the handler is not kept, so it is never called.
  EXPECT_EQ(handler.references, 1u);
  EXPECT_EQ(handler.calls, 0);
}

}  // namespace
