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

# Static libraries refer to their objects instead of holding copies of them (thin archives):
# programs link exactly the same objects, and the build directory keeps each object once.
if(CMAKE_HOST_UNIX AND NOT APPLE AND NOT WIN32)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
