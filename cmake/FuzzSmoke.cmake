# The fuzz targets built by clang in a build tree of their own inside this one, so that the
# tests can replay every target's seeds under the sanitizers: a target that stops building,
# or crashes on a seed, fails the test run.
include(ExternalProject)
find_program(ORTHAVEL_CLANG clang REQUIRED)
find_program(ORTHAVEL_CLANGXX clang++ REQUIRED)
set(ORTHAVEL_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(orthavel_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${ORTHAVEL_FUZZ_DIR}
  CMAKE_ARGS -DCMAKE_C_COMPILER=${ORTHAVEL_CLANG} -DCMAKE_CXX_COMPILER=${ORTHAVEL_CLANGXX}
             -DORTHAVEL_WERROR=${ORTHAVEL_WERROR} -DORTHAVEL_FUZZ_SMOKE=ON
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

if(ORTHAVEL_TESTS)
  # Each target runs every seed once (libFuzzer's mode for files given by name), nothing more.
  file(GLOB ORTHAVEL_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(target_src IN LISTS ORTHAVEL_FUZZ_SOURCES)
    get_filename_component(target ${target_src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" name ${target})
    file(GLOB seeds CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}/*)
    if(NOT seeds)
      message(FATAL_ERROR "fuzz target ${name} has no seeds in fuzz/corpus/${name}")
    endif()
    add_test(NAME fuzz_smoke_${name}
      COMMAND ${ORTHAVEL_FUZZ_DIR}/bin/${target} -timeout=60 ${seeds}
      WORKING_DIRECTORY ${ORTHAVEL_FUZZ_DIR})
    set_tests_properties(fuzz_smoke_${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
