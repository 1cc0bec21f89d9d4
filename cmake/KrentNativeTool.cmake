# krent_native_tool(NAME SOURCE): a program for the build machine itself, built with its own compiler even in a
# cross build. Sets NAME_PATH in the caller's scope to the program.
set(KRENT_HOST_CXX c++ CACHE STRING "C++ compiler of the build machine, for tools that run during the build")
function(krent_native_tool name source)
  set(program ${CMAKE_CURRENT_BINARY_DIR}/native/${name})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/native)
  add_custom_command(OUTPUT ${program}
    COMMAND ${KRENT_HOST_CXX} -std=c++20 -O2 -Wall -Wextra $<$<BOOL:${KRENT_WERROR}>:-Werror> -o ${program} ${source}
    DEPENDS ${source}
    COMMENT "Building ${name} for the build machine")
  add_custom_target(${name} ALL DEPENDS ${program})
  set(${name}_PATH ${program} PARENT_SCOPE)
endfunction()
