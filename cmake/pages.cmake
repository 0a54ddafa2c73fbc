# The page folder as it ships: src/ without its script sources, and the two page scripts,
# each joined from its parts in the order given here (the policy hashes the joined text).
# Both pages share one core: the host wrapper, the service client, the store and number
# formatting. The folder is built into ${CMAKE_BINARY_DIR}/pages; the asset embedder and
# the page tests read it from there.

set(VELMAR_PAGE_SOURCES ${CMAKE_SOURCE_DIR}/src)
set(VELMAR_PAGES_OUT ${CMAKE_BINARY_DIR}/pages)
set(VELMAR_PAGE_PARTS_app.js main/texts.js core.js main/page.js main/service.js main/shell.js
  main/media.js main/chat.js)
set(VELMAR_PAGE_PARTS_agent.js agent/texts.js core.js agent/bar.js agent/runner.js)

file(GLOB_RECURSE VELMAR_PAGE_INPUTS CONFIGURE_DEPENDS ${VELMAR_PAGE_SOURCES}/*)
set(VELMAR_PAGES_STAMP ${CMAKE_BINARY_DIR}/pages.stamp)
# A list's ";" would split the command's argument.
string(REPLACE ";" "," app_parts "${VELMAR_PAGE_PARTS_app.js}")
string(REPLACE ";" "," agent_parts "${VELMAR_PAGE_PARTS_agent.js}")
add_custom_command(
  OUTPUT ${VELMAR_PAGES_STAMP}
  COMMAND ${CMAKE_COMMAND} -DSRC=${VELMAR_PAGE_SOURCES} -DOUT=${VELMAR_PAGES_OUT}
    -DAPP_PARTS=${app_parts} -DAGENT_PARTS=${agent_parts}
    -P ${CMAKE_SOURCE_DIR}/cmake/join_pages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMAR_PAGES_STAMP}
  DEPENDS ${VELMAR_PAGE_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/join_pages.cmake
  COMMENT "Joining the pages" VERBATIM)
add_custom_target(velmar_pages DEPENDS ${VELMAR_PAGES_STAMP})

# The asset table: the page folder and the host bridge's scripts, Brotli-compressed with
# the policy's script hashes, written by `embedder` (a program that runs on the build
# machine: the embed_assets target on Linux, a host-built copy for Windows).
set(VELMAR_BRIDGE_SCRIPTS ${NATIVE}/src/shell/bridge.js ${NATIVE}/src/shell/deep_link.js
  ${NATIVE}/src/shell/opener.js)
set(VELMAR_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_data.cpp)
function(velmar_embed_assets embedder)
  add_custom_command(
    OUTPUT ${VELMAR_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${embedder} ${VELMAR_ASSETS_CPP} ${VELMAR_PAGES_OUT} ${VELMAR_BRIDGE_SCRIPTS}
    DEPENDS ${embedder} ${VELMAR_PAGES_STAMP} ${VELMAR_BRIDGE_SCRIPTS}
    COMMENT "Embedding the pages" VERBATIM)
endfunction()
