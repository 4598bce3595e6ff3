# The home of the account that runs the tests, left as the run found it: every test works in a
# home of its own (tests/support/test_main.cpp, and the Wine prefix's), so no folder or file may
# appear in the real one, nor go. Programs keep what they write within three levels of a home
# (~/.wine, ~/.config/<program>, ~/.local/share/<folder>/<program>), so the names down to that
# depth are compared; what programs write inside folders that were there already (a compiler
# cache that other builds fill meanwhile) is not.
#   -DMODE=record|check -DLIST=<file> [-DHOME_DIR=<home>, by default $HOME]
if(NOT DEFINED HOME_DIR)
  set(HOME_DIR "$ENV{HOME}")
endif()
if(HOME_DIR STREQUAL "" OR NOT IS_DIRECTORY "${HOME_DIR}")
  message(STATUS "no home to watch (HOME is \"${HOME_DIR}\")")
  return()
endif()
file(GLOB names RELATIVE "${HOME_DIR}" LIST_DIRECTORIES true
     "${HOME_DIR}/*" "${HOME_DIR}/*/*" "${HOME_DIR}/*/*/*")
list(SORT names)

if(MODE STREQUAL "record")
  list(JOIN names "\n" text)
  file(WRITE "${LIST}" "${HOME_DIR}\n${text}\n")
  return()
endif()

file(STRINGS "${LIST}" before)
list(POP_FRONT before watched)
if(NOT watched STREQUAL HOME_DIR)
  message(FATAL_ERROR "the names were recorded in ${watched}, not in ${HOME_DIR}")
endif()
set(appeared ${names})
set(gone ${before})
if(before)
  list(REMOVE_ITEM appeared ${before})
endif()
if(names)
  list(REMOVE_ITEM gone ${names})
endif()
if(appeared OR gone)
  set(report "")
  foreach(name IN LISTS appeared)
    string(APPEND report "\n  new: ~/${name}")
  endforeach()
  foreach(name IN LISTS gone)
    string(APPEND report "\n  gone: ~/${name}")
  endforeach()
  message(FATAL_ERROR "the tests changed the home ${HOME_DIR}:${report}")
endif()
file(REMOVE "${LIST}")
