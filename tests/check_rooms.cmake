# Fails when an include runs sideways or up between the rooms of a layer. A layer with rooms
# keeps every file inside one of them; a room may include its own files, the rooms it stands
# on (and what those stand on in turn) and every lower layer, whose order check_layers.cmake
# keeps. The table below is the tree's map: each room with the rooms of its layer it stands on.
# -DSRC_DIR=<repository>/src/orthavel [-DROOMS=<table>: the checker's own test gives one]
cmake_policy(VERSION 3.20)
if(NOT DEFINED ROOMS)
  set(ROOMS
    # The core: text rules at the bottom, then the system's services, then what uses them.
    "core/text:"
    "core/platform:text"
    "core/audio:platform"
    "core/archive:platform"
    "core/net:platform"
    "core/input:platform"
    "core/speech:audio,archive,net"
    "core/settings:speech,input"
    "core/history:settings"
    "core/install:settings"
    "core/tasks:history"
    # The window: shared widgets, the windows built from them, the main window over all.
    "window/widgets:"
    "window/about:widgets"
    "window/history:widgets"
    "window/settings:widgets"
    "window/main:about,history,settings")
endif()

set(layers "")
set(rooms "")
foreach(entry IN LISTS ROOMS)
  if(NOT entry MATCHES "^([a-z_]+)/([a-z_]+):([a-z_,]*)$")
    message(FATAL_ERROR "a line of the rooms table reads \"${entry}\", not <layer>/<room>:<rooms>")
  endif()
  set(layer ${CMAKE_MATCH_1})
  list(APPEND layers ${layer})
  list(APPEND rooms ${layer}/${CMAKE_MATCH_2})
  string(REPLACE "," ";" below "${CMAKE_MATCH_3}")
  set(below_${layer}_${CMAKE_MATCH_2} ${below})
endforeach()
list(REMOVE_DUPLICATES layers)

# What each room may include: the closure of what it stands on. A room that reaches itself
# stands on itself through others, and the table is no order at all.
set(loops "")
foreach(room IN LISTS rooms)
  string(REGEX MATCH "^[a-z_]+" layer "${room}")
  string(REPLACE "/" "_" room_id "${room}")
  set(queue ${below_${room_id}})
  set(seen "")
  while(queue)
    list(POP_FRONT queue r)
    if(r IN_LIST seen)
      continue()
    endif()
    if(NOT "${layer}/${r}" IN_LIST rooms)
      message(FATAL_ERROR "${room} stands on ${layer}/${r}, which the table does not name")
    endif()
    list(APPEND seen ${r})
    list(APPEND queue ${below_${layer}_${r}})
  endwhile()
  string(REGEX REPLACE "^[a-z_]+/" "" own "${room}")
  if(own IN_LIST seen)
    string(APPEND loops "  ${room}\n")
  endif()
  set(may_${room_id} ${seen})
endforeach()
if(loops)
  message(FATAL_ERROR "rooms that stand on themselves through others:\n${loops}")
endif()

# Every file of a layer with rooms lies in a room of the table.
set(bad_places "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files RELATIVE ${SRC_DIR}/${layer} ${SRC_DIR}/${layer}/*.h ${SRC_DIR}/${layer}/*.cpp)
  foreach(f IN LISTS files)
    if(NOT f MATCHES "^([a-z_]+)/")
      string(APPEND bad_places "  ${layer}/${f} lies in no room\n")
    elseif(NOT "${layer}/${CMAKE_MATCH_1}" IN_LIST rooms)
      string(APPEND bad_places "  ${layer}/${f} lies in ${layer}/${CMAKE_MATCH_1}, a room the table does not name\n")
    endif()
  endforeach()
endforeach()
if(bad_places)
  message(FATAL_ERROR "files outside the rooms:\n${bad_places}")
endif()

# Our own headers are named from orthavel/ only, so no include can slip past by a short path;
# an include in angle brackets is judged as one in quotes.
file(GLOB_RECURSE all_files ${SRC_DIR}/*.h ${SRC_DIR}/*.cpp)
set(own_names "")
foreach(f IN LISTS all_files)
  get_filename_component(name ${f} NAME)
  list(APPEND own_names ${name})
endforeach()

set(bad "")
foreach(f IN LISTS all_files)
  file(RELATIVE_PATH shown ${SRC_DIR} ${f})
  string(REGEX MATCH "^[a-z_]+" from_layer "${shown}")
  set(from_room "")
  if(from_layer IN_LIST layers AND shown MATCHES "^[a-z_]+/([a-z_]+)/")
    set(from_room ${CMAKE_MATCH_1})
  endif()
  # Every form: in quotes or in angle brackets, with any spacing around the "#".
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "include(_next)?[ \t]*(\"([^\"]+)\"|<([^>]+)>)" named "${line}")
    set(path "${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
    if(NOT path MATCHES "^orthavel/")
      get_filename_component(name "${path}" NAME)
      if(name IN_LIST own_names)
        string(APPEND bad "  ${shown}: ${line} (name it from orthavel/)\n")
      endif()
      continue()
    endif()
    if(NOT path MATCHES "^orthavel/([a-z_]+)/(.*)$")
      continue()
    endif()
    set(to_layer ${CMAKE_MATCH_1})
    set(rest ${CMAKE_MATCH_2})
    if(NOT to_layer STREQUAL from_layer OR NOT to_layer IN_LIST layers)
      continue() # another layer: check_layers.cmake judges it
    endif()
    if(NOT rest MATCHES "^([a-z_]+)/")
      string(APPEND bad "  ${shown}: ${line} (names no room)\n")
      continue()
    endif()
    set(to_room ${CMAKE_MATCH_1})
    if(to_room STREQUAL from_room OR from_room STREQUAL "")
      continue()
    endif()
    set(may may_${from_layer}_${from_room})
    if(NOT to_room IN_LIST ${may})
      if(${may})
        list(JOIN ${may} ", " allowed)
      else()
        set(allowed "none of its layer's rooms")
      endif()
      string(APPEND bad "  ${shown}: ${line} (${from_layer}/${from_room} may include ${allowed})\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes that run sideways or up between rooms:\n${bad}")
endif()
