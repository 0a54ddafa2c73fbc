# The program's layers as both builds make them (CMakeLists.txt for Linux, windows.cmake for
# Windows): one list of sources per layer and the four layer targets, linked in order. Each
# build adds to the lists what is its own (the platform layer's new-file step, the embedded
# pages), then calls velmar_layer_targets() and adds its backends and options.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

file(GLOB VELMAR_BASE_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/base/*.cpp)
file(GLOB VELMAR_PLATFORM_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/platform/*.cpp)
file(GLOB VELMAR_SHELL_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/shell/*.cpp)
file(GLOB_RECURSE VELMAR_APP_SOURCES CONFIGURE_DEPENDS ${NATIVE}/src/app/*.cpp)

function(velmar_layer_targets)
  # base: text and encoding helpers.
  add_library(velmar_base STATIC ${VELMAR_BASE_SOURCES})
  velmar_layer(velmar_base base)
  # platform: the facility interfaces and the system's new-file step, which the program's
  # unit tests use without a desktop; the desktop facilities' backend is a target of its
  # own, linked only by what runs on a desktop.
  add_library(velmar_platform STATIC ${VELMAR_PLATFORM_SOURCES})
  velmar_layer(velmar_platform platform)
  target_link_libraries(velmar_platform PUBLIC velmar_base)
  # shell: the window framework, toolkit-free; its backends likewise apart.
  add_library(velmar_shell STATIC ${VELMAR_SHELL_SOURCES})
  velmar_layer(velmar_shell shell)
  target_link_libraries(velmar_shell PUBLIC velmar_platform)
  # app: the program.
  add_library(velmar_app STATIC ${VELMAR_APP_SOURCES})
  velmar_layer(velmar_app app)
  target_compile_definitions(velmar_app PRIVATE
    VELMAR_DEFAULT_SERVICE_ORIGIN="${VELMAR_SERVICE_ORIGIN}")
  target_link_libraries(velmar_app PUBLIC velmar_shell)
endfunction()
