# Warnings are errors in every target of ours; dependencies are not affected.
add_library(krent_warnings INTERFACE)
target_compile_options(krent_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
