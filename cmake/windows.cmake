# The Windows part of the build, chosen by the MinGW-w64 toolchain file: the program's
# portable code, the Windows backends and their tests, run under Wine (scripts/test-windows).
#
# Not built here: no MinGW packages exist for Brotli, libjpeg-turbo or a web view
# (WebView2 has no SDK or runtime here), so the embedded pages, the JPEG encoding and the
# window framework's web-view backend are left out, and the executable is not linked.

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
