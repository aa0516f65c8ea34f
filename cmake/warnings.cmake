# The one set of warning flags for every target the project compiles:
# link tolvane_warnings PRIVATE. -Werror comes with TOLVANE_WERROR (as
# scripts/test configures); code that is not ours, such as GoogleTest built
# from source for Windows, does not link it and keeps its own flags.
add_library(tolvane_warnings INTERFACE)
target_compile_options(tolvane_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)
