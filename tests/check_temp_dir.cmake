# The temporary directory of one test run: emptied before the first test, and checked after the
# last one, so that anything a test, its servers or the programs it ran left behind is named
# (and kept for a look); an empty one is removed.
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB left RELATIVE "${DIR}" LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the tests left this behind in ${DIR}:\n  ${names}")
endif()
file(REMOVE_RECURSE "${DIR}")
