# The language level, warnings and defines every target of ours is built with; shared by the
# program's build and the fuzz build.
get_filename_component(ORTHAVEL_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(orthavel_options INTERFACE)
target_compile_features(orthavel_options INTERFACE cxx_std_20)
target_compile_options(orthavel_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${ORTHAVEL_WERROR}>:-Werror>)
target_compile_definitions(orthavel_options INTERFACE
  QT_NO_KEYWORDS
  ORTHAVEL_SOURCE_ROOT="${ORTHAVEL_ROOT}"
  ORTHAVEL_UNITS_DIR="${ORTHAVEL_ROOT}/src/orthavel")
