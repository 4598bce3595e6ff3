# Builds the Windows input layer with a mingw-w64 compiler: every unit's `_win.cpp`, the input
# unit and a small program that sends one Ctrl+V, linked with user32; and the portable files
# whose system error codes differ on Windows. Not run; only built, so that the Windows-only code
# and its record layout are checked on every test run.
# -DCXX=<compiler> -DSRC_DIR=<repository>/src -DTESTS_DIR=<repository>/tests -DOUT_DIR=<dir>
cmake_minimum_required(VERSION 3.20)
find_program(compiler ${CXX})
if(NOT compiler)
  message(FATAL_ERROR "${CXX} is missing (scripts/bootstrap installs it)")
endif()
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
set(flags -std=c++20 -Wall -Wextra -Werror -I${SRC_DIR})

# The program links its own units; other units' Windows files are compiled into a library
# the program does not draw on, as their remaining halves are not part of this build.
file(GLOB_RECURSE win_sources ${SRC_DIR}/orthavel/*_win.cpp)
# The error codes a failure's cause is read from (EDQUOT, for one, is no Windows name).
list(APPEND win_sources ${SRC_DIR}/orthavel/core/text/errors.cpp)
set(own ${SRC_DIR}/orthavel/core/input/insert_win.cpp ${SRC_DIR}/orthavel/core/input/insert.cpp
        ${TESTS_DIR}/windows/console_stand_in.cpp ${TESTS_DIR}/windows/paste_once.cpp)
list(REMOVE_ITEM win_sources ${own})
set(own_objects "")
set(other_objects "")
foreach(src IN LISTS own win_sources)
  get_filename_component(name ${src} NAME_WE)
  set(obj ${OUT_DIR}/${name}.o)
  execute_process(COMMAND ${compiler} ${flags} -c ${src} -o ${obj}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${src} does not build for Windows:\n${output}${errors}")
  endif()
  if(src IN_LIST own)
    list(APPEND own_objects ${obj})
  else()
    list(APPEND other_objects ${obj})
  endif()
endforeach()
set(libs "")
if(other_objects)
  string(REGEX REPLACE "-g\\+\\+.*$" "-ar" archiver ${compiler})
  execute_process(COMMAND ${archiver} rcs ${OUT_DIR}/libothers.a ${other_objects}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "archiving the other Windows files failed:\n${errors}")
  endif()
  set(libs ${OUT_DIR}/libothers.a)
endif()
execute_process(COMMAND ${compiler} ${own_objects} ${libs} -static -luser32 -o ${OUT_DIR}/paste_once.exe
                RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Windows program does not link:\n${output}${errors}")
endif()
