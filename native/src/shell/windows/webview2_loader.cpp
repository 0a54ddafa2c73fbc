/*
 * Loads the WebView2 loader library at run time and turns its environment-making export into an
 * EnvironmentFactory. The library is loaded once and its entry point looked up, and both are
 * captured by the returned callable, so the library stays loaded as long as any copy of the
 * factory lives.
 */
#include <fmt/format.h>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

namespace {

struct ModuleFree {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

}  // namespace

Result<EnvironmentFactory> loader_environment_factory() {
  // Only this executable's folder: a loader elsewhere on the search path is never taken.
  std::shared_ptr<Module> loader = std::make_shared<Module>(
      LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
  // The Module holds null when loading failed, and GetLastError still holds the loader's reason at
  // this point.
  if (!*loader) {
    return std::unexpected(fmt::format("WebView2(\"WebView2Loader.dll could not be loaded: {}\")",
                                       win::system_error_text(GetLastError())));
  }
  using Create = decltype(&CreateCoreWebView2EnvironmentWithOptions);
  // GetProcAddress answers a FARPROC; passing it through void* turns it into the export's own
  // function type.
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(
      GetProcAddress(loader->get(), "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) {
    return std::unexpected(fmt::format(
        "WebView2(\"WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions: {}\")",
        win::system_error_text(GetLastError())));
  }
  // The shared module rides in the lambda: every copy of the factory shares it, and FreeLibrary
  // runs only when the last copy goes, so `create` never points into an unloaded library.
  return EnvironmentFactory(
      [loader, create](const std::wstring& folder,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        // An empty folder is passed as null, which leaves the choice of the data folder to the
        // loader.
        return create(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr, done);
      });
}

}  // namespace velmar::shell::windows
