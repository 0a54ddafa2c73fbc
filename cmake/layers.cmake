# The program's layers, each one library target, linked in this order:
#   base → platform → shell → app
# A layer's target puts only its own folder on the include path (through a link of its
# own under the build folder), and passes it on to the layers above. So a header of a
# higher layer cannot be found from a lower one: an include that runs upward fails to build.
function(velmar_layer target layer)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${layer})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/native/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
