# The Windows part of the build, chosen by the MinGW-w64 toolchain file: the program's
# portable code, the Windows backends and their tests, run under Wine (scripts/test-windows).
# The program itself (velmar.exe, at the end) is built where scripts/windows-deps restored
# the WebView2 SDK.

add_compile_options(-Wall -Wextra -Wpedantic)
if(VELMAR_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  FMT_HEADER_ONLY)
# One self-contained executable: Wine then needs no MinGW runtime DLLs beside it.
add_link_options(-static)

# fmt and nlohmann-json are header-only here; only their folders of the host's headers are
# put on the path, never the host's whole include folder.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir fmt nlohmann)
  if(NOT EXISTS ${HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${HOST_HEADERS})

find_package(Threads REQUIRED)

include(${CMAKE_SOURCE_DIR}/cmake/windows_deps.cmake)
# The layers as on Linux, from the same lists of sources (cmake/sources.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)

# The platform layer with the Windows new-file step (in place of the POSIX one) and the
# text conversion it uses; the desktop facilities' backend apart, as on Linux.
set(PLATFORM_SOURCES ${NATIVE}/src/platform/windows/win32_new_file.cpp
  ${NATIVE}/src/platform/windows/wide_text.cpp)
list(APPEND VELMAR_PLATFORM_SOURCES ${PLATFORM_SOURCES})
# The program without the two files that need Brotli and libjpeg-turbo. Objects that call
# into the missing files are compiled but never linked into a Windows executable.
set(WINDOWS_EXCLUDED app/config/assets.cpp app/see_act/image.cpp)
foreach(name ${WINDOWS_EXCLUDED})
  list(REMOVE_ITEM VELMAR_APP_SOURCES ${NATIVE}/src/${name})
endforeach()
velmar_layer_targets()
target_link_libraries(velmar_base PUBLIC host_headers Threads::Threads)

file(GLOB_RECURSE PLATFORM_WINDOWS_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/platform/windows/*.cpp)
list(REMOVE_ITEM PLATFORM_WINDOWS_SOURCES ${PLATFORM_SOURCES})
add_library(velmar_platform_windows STATIC ${PLATFORM_WINDOWS_SOURCES})
target_link_libraries(velmar_platform_windows PUBLIC velmar_platform user32 gdi32 advapi32 shell32
  ole32 oleaut32 uuid)

# The window framework's Windows backend: single instance and scheme registration.
file(GLOB_RECURSE SHELL_WINDOWS_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/shell/windows/*.cpp)
# The WebView2 backend is a target of its own (below), built where the SDK is.
list(FILTER SHELL_WINDOWS_SOURCES EXCLUDE REGEX "/webview2_[^/]*\\.cpp$")
add_library(velmar_shell_windows STATIC ${SHELL_WINDOWS_SOURCES})
target_link_libraries(velmar_shell_windows PUBLIC velmar_shell user32 advapi32 shell32)

# GoogleTest from Debian's sources, built with this toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
file(GLOB WINDOWS_TESTS CONFIGURE_DEPENDS ${NATIVE}/tests/windows/*.cpp)
add_executable(windows_tests ${WINDOWS_TESTS})
target_include_directories(windows_tests PRIVATE ${NATIVE}/tests)
target_link_libraries(windows_tests PRIVATE velmar_app velmar_shell_windows velmar_platform_windows
  GTest::gtest GTest::gmock Brotli::dec Brotli::enc TurboJPEG::turbojpeg)
if(TARGET WebView2::headers)
  target_sources(windows_tests PRIVATE ${NATIVE}/tests/windows/webview2/loader_test.cpp)
  target_link_libraries(windows_tests PRIVATE WebView2::headers)
  velmar_copy_webview2_loader(windows_tests)
endif()
add_test(NAME windows_tests COMMAND windows_tests)

# MinGW-w64's uiautomationclient.h declares none of the UI Automation interfaces, so our
# declarations of them are held against Wine's (libwine-dev), read by path in that one
# file: the rest of Wine's Windows headers stay off the path.
set(WINE_WINDOWS_HEADERS /usr/include/wine/wine/windows)
if(EXISTS ${WINE_WINDOWS_HEADERS}/uiautomationclient.h)
  set_source_files_properties(${NATIVE}/tests/windows/uia_layout_check.cpp PROPERTIES
    COMPILE_DEFINITIONS
    "VELMAR_UIA_CORE_HEADER=\"${WINE_WINDOWS_HEADERS}/uiautomationcore.h\";VELMAR_UIA_CLIENT_HEADER=\"${WINE_WINDOWS_HEADERS}/uiautomationclient.h\"")
  message(STATUS "UI Automation declarations: checked against ${WINE_WINDOWS_HEADERS}/uiautomationclient.h")
else()
  message(STATUS "UI Automation declarations: not checked, no ${WINE_WINDOWS_HEADERS}/uiautomationclient.h (libwine-dev)")
endif()

# The Windows program, where the WebView2 SDK was restored: the window framework's
# WebView2 backend, the embedded pages with the cross-built Brotli decoder, the JPEG
# encoding with TurboJPEG, and velmar.exe with its icon, manifest and the loader beside it.
if(TARGET WebView2::headers)
  # The page embedder runs on the build machine, so it is built with the host's compiler.
  execute_process(COMMAND env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_PATH
      pkg-config --cflags --libs libbrotlienc glib-2.0
    OUTPUT_VARIABLE HOST_EMBED_FLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(HOST_EMBED_FLAGS UNIX_COMMAND "${HOST_EMBED_FLAGS}")
  set(HOST_EMBED ${CMAKE_BINARY_DIR}/host/embed_assets)
  add_custom_command(OUTPUT ${HOST_EMBED}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND c++ -std=c++20 -O1 -o ${HOST_EMBED} ${NATIVE}/tools/embed_assets.cpp ${HOST_EMBED_FLAGS}
    DEPENDS ${NATIVE}/tools/embed_assets.cpp
    COMMENT "Building the page embedder for the build machine" VERBATIM)

  include(${CMAKE_SOURCE_DIR}/cmake/pages.cmake)
  velmar_embed_assets(${HOST_EMBED})
  # Objects, not an archive: the program's library calls into them and they into it.
  add_library(velmar_app_codecs OBJECT ${NATIVE}/src/app/config/assets.cpp
    ${NATIVE}/src/app/see_act/image.cpp ${VELMAR_ASSETS_CPP})
  velmar_layer(velmar_app_codecs app)
  target_link_libraries(velmar_app_codecs PUBLIC velmar_shell Brotli::dec TurboJPEG::turbojpeg)

  # The channel script of the backend, embedded as text; a change to it reconfigures.
  set(CHANNEL_JS ${NATIVE}/src/shell/windows/webview2_channel.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CHANNEL_JS})
  file(READ ${CHANNEL_JS} CHANNEL_TEXT)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/webview2_channel.cpp CONTENT [==[
// Generated from webview2_channel.js; do not edit.
#include "shell/windows/webview2_shell.hpp"

namespace velmar::shell::windows {

std::vector<std::string> embedded_channel_scripts() {
  return {R"js(@CHANNEL_TEXT@)js"};
}

}  // namespace velmar::shell::windows
]==] @ONLY)
  file(GLOB WEBVIEW2_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/shell/windows/webview2_*.cpp)
  add_library(velmar_shell_webview2 STATIC ${WEBVIEW2_SOURCES}
    ${CMAKE_BINARY_DIR}/generated/webview2_channel.cpp)
  target_link_libraries(velmar_shell_webview2 PUBLIC velmar_shell_windows velmar_platform_windows
    WebView2::headers shlwapi shcore)

  # The GUI subsystem: no console opens; main() is the entry as on Linux.
  add_executable(velmar WIN32 ${NATIVE}/src/main.cpp ${NATIVE}/src/windows/velmar.rc)
  set_source_files_properties(${NATIVE}/src/windows/velmar.rc PROPERTIES
    INCLUDE_DIRECTORIES ${NATIVE})
  target_link_libraries(velmar PRIVATE velmar_app velmar_app_codecs velmar_shell_webview2)
  velmar_copy_webview2_loader(velmar)

  file(GLOB WEBVIEW2_TESTS CONFIGURE_DEPENDS ${NATIVE}/tests/windows/webview2/*_test.cpp
    ${NATIVE}/tests/windows/webview2/fake_*.cpp)
  list(REMOVE_ITEM WEBVIEW2_TESTS ${NATIVE}/tests/windows/webview2/loader_test.cpp)
  set(NOT_IMPLEMENTED_HPP ${CMAKE_BINARY_DIR}/generated/webview2_not_implemented.hpp)
  set(FAKE_INTERFACES ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2
    ICoreWebView2Settings ICoreWebView2WebResourceRequestedEventArgs
    ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
    ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2NavigationStartingEventArgs
    ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2ProcessFailedEventArgs
    ICoreWebView2ContentLoadingEventArgs ICoreWebView2Settings3 ICoreWebView2Environment5
    ICoreWebView2BrowserProcessExitedEventArgs)
  add_custom_command(OUTPUT ${NOT_IMPLEMENTED_HPP}
    COMMAND python3 ${NATIVE}/tests/windows/webview2/not_implemented.py
      ${VELMAR_WEBVIEW2}/include/WebView2.h ${NOT_IMPLEMENTED_HPP} ${FAKE_INTERFACES}
    DEPENDS ${NATIVE}/tests/windows/webview2/not_implemented.py ${VELMAR_WEBVIEW2}/include/WebView2.h
    COMMENT "Stubbing the WebView2 interfaces for the fake web view" VERBATIM)
  target_sources(windows_tests PRIVATE ${WEBVIEW2_TESTS} ${NOT_IMPLEMENTED_HPP})
  target_include_directories(windows_tests PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(windows_tests PRIVATE velmar_app_codecs velmar_shell_webview2)
  add_dependencies(windows_tests velmar)
  include(${CMAKE_SOURCE_DIR}/cmake/windows_test_runtime.cmake)
endif()
