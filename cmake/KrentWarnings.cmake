# The warnings we hold our own targets to; dependencies are not affected. They become errors only where
# KRENT_WERROR is on (our presets and CI): a packager's build with another compiler must not fail on a new
# warning.
option(KRENT_WERROR "Treat warnings in our own targets as errors" OFF)
add_library(krent_warnings INTERFACE)
target_compile_options(krent_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough $<$<BOOL:${KRENT_WERROR}>:-Werror>)
