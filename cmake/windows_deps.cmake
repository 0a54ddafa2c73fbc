# What the Windows program builds against, as scripts/windows-deps leaves it in the build
# folder's deps/: Brotli and TurboJPEG cross-built as static libraries, and, where the .NET
# SDK brought it, the WebView2 SDK. Gives imported targets:
#   Brotli::dec, Brotli::enc   the Brotli decoder and encoder (each with the shared part)
#   TurboJPEG::turbojpeg       the TurboJPEG API
#   WebView2::headers          WebView2.h, only where the SDK was restored; the loader DLL is
#                              loaded at run time (LoadLibraryW + GetProcAddress), so nothing
#                              links it: velmar_copy_webview2_loader(target) puts it beside
#                              the target's executable, with its licence.

set(VELMAR_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)

foreach(part brotli libjpeg-turbo)
  if(NOT EXISTS ${VELMAR_WINDOWS_DEPS}/${part}/PINNED)
    message(FATAL_ERROR "${part} for MinGW-w64 is not in ${VELMAR_WINDOWS_DEPS}: "
      "run scripts/windows-deps ${CMAKE_BINARY_DIR}")
  endif()
endforeach()

function(velmar_static_import target dir lib)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${VELMAR_WINDOWS_DEPS}/${dir}/lib/${lib}
    INTERFACE_INCLUDE_DIRECTORIES ${VELMAR_WINDOWS_DEPS}/${dir}/include)
endfunction()

velmar_static_import(Brotli::common brotli libbrotlicommon-static.a)
velmar_static_import(Brotli::dec brotli libbrotlidec-static.a)
velmar_static_import(Brotli::enc brotli libbrotlienc-static.a)
set_target_properties(Brotli::dec Brotli::enc PROPERTIES INTERFACE_LINK_LIBRARIES Brotli::common)
velmar_static_import(TurboJPEG::turbojpeg libjpeg-turbo libturbojpeg.a)

set(VELMAR_WEBVIEW2 ${VELMAR_WINDOWS_DEPS}/webview2)
if(EXISTS ${VELMAR_WEBVIEW2}/PINNED)
  file(READ ${VELMAR_WEBVIEW2}/PINNED pinned)
  string(REGEX MATCH "^[^ ]+" version "${pinned}")
  message(STATUS "WebView2 SDK: ${version} in ${VELMAR_WEBVIEW2}")
  # WebView2.h includes "EventToken.h", which MinGW-w64 spells eventtoken.h.
  set(compat ${CMAKE_BINARY_DIR}/webview2-compat)
  file(CONFIGURE OUTPUT ${compat}/EventToken.h CONTENT "#include <eventtoken.h>\n")
  add_library(WebView2::headers INTERFACE IMPORTED GLOBAL)
  # Imported include folders are system ones: the header's MSVC pragmas stay quiet.
  set_target_properties(WebView2::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VELMAR_WEBVIEW2}/include;${compat}"
    INTERFACE_LINK_LIBRARIES "ole32;uuid")
else()
  message(STATUS "WebView2 SDK: not in ${VELMAR_WEBVIEW2} (scripts/windows-deps restores it "
    "where dotnet is on the PATH), so the Windows program is not built")
endif()

function(velmar_copy_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMAR_WEBVIEW2}/WebView2Loader.dll
      $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMAR_WEBVIEW2}/LICENSE.txt
      $<TARGET_FILE_DIR:${target}>/WebView2Loader.LICENSE.txt
    VERBATIM)
endfunction()
