# `cmake --install <build>`: the program in <prefix>/lib/<exe> with its window, playback and
# commands modules, the engine library, its dictionaries, its identity file and the mark of an
# installed build (which makes that folder its bundle directory); a link to it in <prefix>/bin;
# a desktop entry and the icon in the hicolor theme. A second install changes nothing; the
# manifest beside the program lets `cmake -P <prefix>/lib/<exe>/uninstall.cmake` remove
# exactly what was installed.
if(WIN32)
  return()
endif()

set(ORTHAVEL_APP_DIR lib/${ORTHAVEL_EXE})
set(ORTHAVEL_STAGE ${CMAKE_BINARY_DIR}/install-stage)
file(MAKE_DIRECTORY ${ORTHAVEL_STAGE})

# Before any file goes in: the folders this install is about to make (every one on the way from
# the prefix to each destination that is not there yet), so that the uninstall can remove
# those it made once they are empty, and no other.
set(ORTHAVEL_DESTINATIONS ${ORTHAVEL_APP_DIR} ${ORTHAVEL_APP_DIR}/locales bin share/applications
    share/icons/hicolor/256x256/apps)
install(CODE "
  set(ORTHAVEL_MADE_FOLDERS \"\")
  set(root \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(destination ${ORTHAVEL_DESTINATIONS})
    set(dir \"\${root}/\${destination}\")
    while(NOT IS_DIRECTORY \"\${dir}\")
      list(APPEND ORTHAVEL_MADE_FOLDERS \"\${dir}\")
      get_filename_component(up \"\${dir}\" DIRECTORY)
      if(up STREQUAL dir)
        break()
      endif()
      set(dir \"\${up}\")
    endwhile()
  endforeach()
")

install(TARGETS orthavel_launcher RUNTIME DESTINATION ${ORTHAVEL_APP_DIR})
install(TARGETS orthavel_window_module orthavel_media_module orthavel_commands_module
        LIBRARY DESTINATION ${ORTHAVEL_APP_DIR})
if(EXISTS "${ORTHAVEL_VOSK_LIBRARY}")
  install(PROGRAMS ${ORTHAVEL_VOSK_LIBRARY} DESTINATION ${ORTHAVEL_APP_DIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/product.json DESTINATION ${ORTHAVEL_APP_DIR})
file(GLOB ORTHAVEL_DICTIONARIES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/orthavel/locales/*.json)
install(FILES ${ORTHAVEL_DICTIONARIES} DESTINATION ${ORTHAVEL_APP_DIR}/locales)
file(TOUCH ${ORTHAVEL_STAGE}/installed.marker)
install(FILES ${ORTHAVEL_STAGE}/installed.marker DESTINATION ${ORTHAVEL_APP_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake DESTINATION ${ORTHAVEL_APP_DIR})

# On the search path through a relative link, so the installed tree can move as a whole.
file(CREATE_LINK ../${ORTHAVEL_APP_DIR}/${ORTHAVEL_EXE} ${ORTHAVEL_STAGE}/${ORTHAVEL_EXE} SYMBOLIC)
install(FILES ${ORTHAVEL_STAGE}/${ORTHAVEL_EXE} DESTINATION bin)

# The icon is the one the icon unit draws (a test keeps the committed file current).
string(JSON ORTHAVEL_NAME GET "${ORTHAVEL_PRODUCT_JSON}" name)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/assets/${ORTHAVEL_NAME}.png
  DESTINATION share/icons/hicolor/256x256/apps RENAME ${ORTHAVEL_EXE}.png)

# The desktop entry's comment in every interface language, from the dictionaries.
set(ORTHAVEL_DESKTOP_COMMENTS "")
foreach(dictionary IN LISTS ORTHAVEL_DICTIONARIES)
  get_filename_component(lang ${dictionary} NAME_WE)
  file(READ ${dictionary} words)
  string(JSON tagline ERROR_VARIABLE missing GET "${words}" "about.tagline")
  if(missing)
    message(FATAL_ERROR "${dictionary} has no about.tagline")
  endif()
  if(lang STREQUAL "en")
    string(PREPEND ORTHAVEL_DESKTOP_COMMENTS "Comment=${tagline}\n")
  else()
    string(APPEND ORTHAVEL_DESKTOP_COMMENTS "Comment[${lang}]=${tagline}\n")
  endif()
endforeach()
set(ORTHAVEL_DESKTOP_TEMPLATE ${ORTHAVEL_STAGE}/desktop.in)
file(CONFIGURE OUTPUT ${ORTHAVEL_DESKTOP_TEMPLATE} CONTENT "[Desktop Entry]
Type=Application
Name=${ORTHAVEL_NAME}
${ORTHAVEL_DESKTOP_COMMENTS}Exec=<installed program>
Icon=${ORTHAVEL_EXE}
Terminal=false
Categories=AudioVideo;Audio;Utility;
StartupWMClass=${ORTHAVEL_EXE}
")

# At install time: the entry names the program by its installed path (the prefix is only known
# then), and the manifest is written beside the program. Both are rewritten only when their
# text changes, so a second install leaves every file as it was.
install(CODE "
  set(ORTHAVEL_INSTALLED_EXE \"\${CMAKE_INSTALL_PREFIX}/bin/${ORTHAVEL_EXE}\")
  # Staged per prefix: installs into two prefixes at once never rewrite each other's entry.
  string(MD5 prefix_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(staged \"${ORTHAVEL_STAGE}/\${prefix_key}/${ORTHAVEL_EXE}.desktop\")
  file(READ \"${ORTHAVEL_DESKTOP_TEMPLATE}\" entry)
  string(REPLACE \"<installed program>\" \"\${ORTHAVEL_INSTALLED_EXE}\" entry \"\${entry}\")
  set(old \"\")
  if(EXISTS \"\${staged}\")
    file(READ \"\${staged}\" old)
  endif()
  if(NOT old STREQUAL entry)
    file(WRITE \"\${staged}\" \"\${entry}\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
       FILES \"\${staged}\")

  # The folders made, by this install and by the earlier ones that are still there.
  set(folders \"\${CMAKE_INSTALL_PREFIX}/${ORTHAVEL_APP_DIR}/install_folders.txt\")
  set(old \"\")
  set(made \${ORTHAVEL_MADE_FOLDERS})
  if(EXISTS \"\${folders}\")
    file(READ \"\${folders}\" old)
    file(STRINGS \"\${folders}\" earlier)
    foreach(dir IN LISTS earlier)
      if(IS_DIRECTORY \"\${dir}\")
        list(APPEND made \"\${dir}\")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES made)
  list(SORT made)
  string(REPLACE \";\" \"\\n\" listed \"\${made}\")
  if(made)
    string(APPEND listed \"\\n\")
  endif()
  if(NOT old STREQUAL listed OR NOT EXISTS \"\${folders}\")
    file(WRITE \"\${folders}\" \"\${listed}\")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${folders}\")

  set(manifest \"\${CMAKE_INSTALL_PREFIX}/${ORTHAVEL_APP_DIR}/install_manifest.txt\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${manifest}\")
  list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
  string(REPLACE \";\" \"\\n\" listed \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
  set(old \"\")
  if(EXISTS \"\${manifest}\")
    file(READ \"\${manifest}\" old)
  endif()
  if(NOT old STREQUAL \"\${listed}\\n\")
    file(WRITE \"\${manifest}\" \"\${listed}\\n\")
  endif()
  # Debian puts ~/.local/bin on the search path of login shells once it exists.
  string(REPLACE \":\" \";\" search \"\$ENV{PATH}\")
  list(FIND search \"\${CMAKE_INSTALL_PREFIX}/bin\" on_path)
  if(on_path GREATER -1)
    message(STATUS \"Installed: \${ORTHAVEL_INSTALLED_EXE}\")
  else()
    message(STATUS \"Installed: \${ORTHAVEL_INSTALLED_EXE} (not on this shell's search path \"
                   \"yet: open a new login shell, or log in again)\")
  endif()
")

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  COMMENT "Removing what cmake --install put in place")
