# Runs the include check on small trees of its own and fails when it misjudges one.
cmake_policy(VERSION 3.20)
set(root ${WORK_DIR}/check_layers_trees)

set(tree_dirs core cli window)
include(${CMAKE_CURRENT_LIST_DIR}/check_trees.cmake)

# expect(<tree> <PASS|FAIL> [text the report must hold])
function(expect name outcome)
  judge(${name} ${outcome} "" ${ARGN})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Arrows one way, and a unit's own files including each other.
tree(sound core/a.h:core/b core/a.cpp:core/a,core/b core/a_part.cpp:core/a
     core/b.h core/b.cpp:core/b,core/c core/c.h cli/x.h:core/a window/w.cpp:core/c)
expect(sound PASS)
# Two units including each other, one of them through a file by concern.
tree(mutual core/a.h core/a.cpp:core/b core/b.h core/b_more.cpp:core/a)
expect(mutual FAIL "core/a -> core/b -> core/a" "core/a.cpp includes orthavel/core/b.h"
       "core/b_more.cpp includes orthavel/core/a.h")
# A longer way round, reported once.
tree(ring core/a.h:core/b core/b.h:core/c core/c.h core/c.cpp:core/a core/d.h:core/a)
expect(ring FAIL "core/a -> core/b -> core/c -> core/a")
# A unit whose name starts like another's, without "_" after it, is a unit of its own.
tree(prefix core/zip.h core/zip.cpp:core/zipnames core/zipnames.h core/zipnames.cpp:core/zip)
expect(prefix FAIL "core/zip -> core/zipnames -> core/zip")
# The same in angle brackets and with odd spacing.
tree(angled_mutual core/a.h core/a.cpp:<core/b core/b.h core/b_more.cpp:^core/a)
expect(angled_mutual FAIL "core/a -> core/b -> core/a" "core/b_more.cpp includes orthavel/core/a.h")
tree(angled_sound core/a.h core/a.cpp:<core/a,<core/b core/b.h:^core/c core/c.h)
expect(angled_sound PASS)
# A file named through a macro could be any.
tree(macro core/a.h core/a.cpp:!ORTHAVEL_HEADER)
expect(macro FAIL "core/a.cpp: #include ORTHAVEL_HEADER" "through a macro")
tree(upward core/a.h:cli/x cli/x.h)
expect(upward FAIL "run up the layers" "core/a.h")
# Units in rooms of their layer: a cycle across two rooms, and an upward include from a room.
tree(rooms core/r/a.h core/r/a.cpp:core/s/b core/s/b.h core/s/b_more.cpp:core/r/a
     cli/x.h:core/r/a window/w.cpp:core/s/b)
expect(rooms FAIL "core/a -> core/b -> core/a" "core/r/a.cpp includes orthavel/core/b.h")
tree(upward_room core/r/a.h:window/m/w window/m/w.h)
expect(upward_room FAIL "run up the layers" "core/r/a.h")
tree(sound_rooms core/r/a.h core/r/a_part.cpp:core/r/a core/s/b.h:core/r/a window/m/w.cpp:core/s/b)
expect(sound_rooms PASS)

file(REMOVE_RECURSE ${root})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
