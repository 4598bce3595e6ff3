# What the include checks' own tests share: writing a small tree of sources under `root` and
# judging a check's verdict on it. The includer sets `root` and `CHECK` (the check's script)
# and, for tree(), `tree_dirs` (folders every tree has, even empty).

# Writes a tree: each argument is "<file>:<included path>[,<included path>...]", both under
# orthavel/; an included path that starts with "=" is written as it stands.
function(tree name)
  file(REMOVE_RECURSE ${root}/${name})
  foreach(dir IN LISTS tree_dirs)
    file(MAKE_DIRECTORY ${root}/${name}/${dir})
  endforeach()
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 file)
    set(text "// fixture\n")
    list(LENGTH parts n)
    if(n GREATER 1)
      list(GET parts 1 includes)
      string(REPLACE "," ";" includes "${includes}")
      foreach(inc IN LISTS includes)
        if(inc MATCHES "^=(.*)$")
          string(APPEND text "#include \"${CMAKE_MATCH_1}\"\n")
        else()
          string(APPEND text "#include \"orthavel/${inc}.h\"\n")
        endif()
      endforeach()
    endif()
    file(WRITE ${root}/${name}/${file} "${text}")
  endforeach()
endfunction()

set(failures "")
# judge(<tree> <PASS|FAIL> <one -D definition for the check, or ""> [text the report must
# hold]...): the check run on the tree; what it got wrong goes to `failures`.
function(judge name outcome define)
  # The one definition is passed whole: a table's rows are a list.
  if(define STREQUAL "")
    execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${root}/${name} -P ${CHECK}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${root}/${name} "${define}" -P ${CHECK}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  set(report "${out}${err}")
  if(outcome STREQUAL "PASS" AND NOT status EQUAL 0)
    string(APPEND failures "${name}: refused a sound tree:\n${report}\n")
  elseif(outcome STREQUAL "FAIL" AND status EQUAL 0)
    string(APPEND failures "${name}: let a faulty tree pass\n")
  endif()
  foreach(needle IN LISTS ARGN)
    string(FIND "${report}" "${needle}" at)
    if(at EQUAL -1)
      string(APPEND failures "${name}: report lacks \"${needle}\":\n${report}\n")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
