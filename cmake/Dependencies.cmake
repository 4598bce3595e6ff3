# Every dependency is found here and nowhere else; nothing is downloaded at configure time.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus Multimedia Network Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
if(NOT WIN32)
  # The program's allocator (launcher/main.cpp): the speech engine allocates for every frame.
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  # A library kept in the list of needed ones though nothing names it: it replaces malloc.
  set(CMAKE_LINK_LIBRARY_USING_NEEDED_ANYWAY
      "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
  set(CMAKE_LINK_LIBRARY_USING_NEEDED_ANYWAY_SUPPORTED TRUE)
  # What the X server receives on a window, seen by the tests and the benchmark's watcher.
  pkg_check_modules(XCB_DAMAGE REQUIRED IMPORTED_TARGET xcb xcb-damage)
  # The benchmark's end of a window's start asks the X server itself (first_frame).
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
endif()
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)
# PortAudio: only its header is used at build time; the library itself is loaded on first use.
find_path(PORTAUDIO_INCLUDE_DIR portaudio.h REQUIRED)

# The engine library fetched and verified by scripts/bootstrap; it is copied beside the programs.
set(ORTHAVEL_VOSK_LIBRARY "${CMAKE_CURRENT_LIST_DIR}/../third_party/vosk/libvosk.so")
if(EXISTS "${ORTHAVEL_VOSK_LIBRARY}")
  configure_file("${ORTHAVEL_VOSK_LIBRARY}" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libvosk.so" COPYONLY)
else()
  message(WARNING "libvosk.so not found in third_party/vosk: run scripts/bootstrap")
endif()
