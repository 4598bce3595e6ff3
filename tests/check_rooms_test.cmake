# Runs the room check on small trees of its own, with a table of its own, and fails when it
# misjudges one.
cmake_policy(VERSION 3.20)
set(root ${WORK_DIR}/check_rooms_trees)
# The fixtures' map: base at the bottom, mid and side both on it, top on mid.
set(table "core/base:" "core/mid:base" "core/side:base" "core/top:mid" "window/w:")

include(${CMAKE_CURRENT_LIST_DIR}/check_trees.cmake)

# expect(<tree> <PASS|FAIL> [text the report must hold]); a table of its own after TABLE.
function(expect name outcome)
  cmake_parse_arguments(arg "" "" "TABLE" ${ARGN})
  set(rooms "${table}")
  if(arg_TABLE)
    set(rooms "${arg_TABLE}")
  endif()
  judge(${name} ${outcome} "-DROOMS=${rooms}" ${arg_UNPARSED_ARGUMENTS})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# A room's own files, the room it stands on, what that one stands on, a lower layer from
# another layer, and a flat layer without rooms.
tree(sound core/base/a.h core/base/a.cpp:core/base/a core/mid/m.h:core/base/a
     core/top/t.cpp:core/mid/m,core/base/a,core/top/t core/top/t.h
     window/w/x.cpp:core/top/t,core/base/a cli/c.cpp:core/side/s core/side/s.h:core/base/a)
expect(sound PASS)
# Two rooms on the same ground may not use each other.
tree(sideways core/base/a.h core/mid/m.h core/side/s.cpp:core/base/a,core/mid/m)
expect(sideways FAIL "core/side/s.cpp: #include \"orthavel/core/mid/m.h\"" "core/side may include base")
# The ground never includes what stands on it, however far up.
tree(upward core/base/a.cpp:core/top/t core/top/t.h)
expect(upward FAIL "core/base/a.cpp: #include \"orthavel/core/top/t.h\""
       "none of its layer's rooms")
# Every form of include is judged: in angle brackets, and with odd spacing.
tree(angled_sound core/base/a.h core/mid/m.cpp:<core/base/a,^core/base/a)
expect(angled_sound PASS)
tree(angled_sideways core/base/a.h core/mid/m.h core/side/s.cpp:<core/mid/m)
expect(angled_sideways FAIL "core/side/s.cpp: #include <orthavel/core/mid/m.h>"
       "core/side may include base")
tree(spaced_upward core/base/a.cpp:^core/top/t core/top/t.h)
expect(spaced_upward FAIL "core/base/a.cpp:   #  include<orthavel/core/top/t.h>"
       "none of its layer's rooms")
tree(angled_short core/base/a.h core/mid/n.cpp:<=a.h)
expect(angled_short FAIL "core/mid/n.cpp: #include <a.h> (name it from orthavel/)")
# A file left at the layer's top, or in a folder the table does not name.
tree(loose core/base/a.h core/stray.cpp:core/base/a core/attic/old.h)
expect(loose FAIL "core/stray.cpp lies in no room" "core/attic/old.h lies in core/attic")
# An include that names a file without its room, or by a short path.
tree(short core/base/a.h core/mid/m.cpp:core/a core/mid/n.cpp:=../base/a.h,=a.h)
expect(short FAIL "core/mid/m.cpp: #include \"orthavel/core/a.h\" (names no room)"
       "core/mid/n.cpp: #include \"../base/a.h\"" "core/mid/n.cpp: #include \"a.h\"")
# A table whose rooms stand on each other is no order.
tree(loop core/p/a.h core/q/b.h)
expect(loop FAIL "stand on themselves" "core/p" TABLE "core/p:q" "core/q:p")
# A room standing on one the table lacks.
tree(unnamed core/p/a.h)
expect(unnamed FAIL "core/p stands on core/gone" TABLE "core/p:gone")

file(REMOVE_RECURSE ${root})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
