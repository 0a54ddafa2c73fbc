# The test runtime: WebView2Loader.dll made from the tests' fake web view, put with a copy
# of velmar.exe in build-windows/test-runtime/, so the tests start the whole program under
# Wine as a person does. The shipped folder keeps the real loader.

set(TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/test-runtime)
set(RUNTIME_TESTS ${NATIVE}/tests/windows/runtime)
add_library(velmar_test_runtime SHARED ${RUNTIME_TESTS}/loader.cpp ${RUNTIME_TESTS}/control.cpp
  ${NATIVE}/tests/windows/webview2/fake_webview2.cpp ${RUNTIME_TESTS}/WebView2Loader.def
  ${NOT_IMPLEMENTED_HPP})
set_target_properties(velmar_test_runtime PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${TEST_RUNTIME_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-runtime-lib)
target_include_directories(velmar_test_runtime PRIVATE ${NATIVE}/tests ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(velmar_test_runtime PRIVATE velmar_shell_webview2 shlwapi shell32 ole32)
# The program beside it is a copy of the one that ships, never built apart.
add_custom_command(TARGET velmar_test_runtime POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmar> ${TEST_RUNTIME_DIR}/
  VERBATIM)
add_dependencies(velmar_test_runtime velmar)

target_sources(windows_tests PRIVATE ${RUNTIME_TESTS}/driver.cpp ${RUNTIME_TESTS}/control.cpp
  ${RUNTIME_TESTS}/whole_program_test.cpp)
add_dependencies(windows_tests velmar_test_runtime)
