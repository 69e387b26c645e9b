# What `make install` puts on the desktop: the executable, the local cloud beside it, its desktop
# entry and its icons in the hicolor theme, all named by the host's identifier. Included from
# host/CMakeLists.txt.

include(GNUInstallDirs)

# The identifier lives in the host's configuration; read it there so the two never drift apart.
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/src/lib/host_config.h" _tavrel_id_line
     REGEX "kIdentifier = \"[^\"]+\"")
if(NOT _tavrel_id_line MATCHES "kIdentifier = \"([^\"]+)\"")
  message(FATAL_ERROR "No kIdentifier in src/lib/host_config.h: the desktop entry needs it")
endif()
set(TAVREL_APP_ID "${CMAKE_MATCH_1}")
# GDK gives every window the program name as instance and, as class, the same name with its
# first letter capitalised; the shell matches the running window to the entry by that class.
string(SUBSTRING "${TAVREL_APP_ID}" 0 1 _tavrel_first)
string(SUBSTRING "${TAVREL_APP_ID}" 1 -1 _tavrel_rest)
string(TOUPPER "${_tavrel_first}" _tavrel_first)
set(TAVREL_WM_CLASS "${_tavrel_first}${_tavrel_rest}")

# A front end built against the local cloud (scripts/build-web.sh marks it) carries the anonymous
# key of its owner's data folder: the program is then its owner's alone, as dist/ is.
if(EXISTS "${TAVREL_DIST_DIR}/local-cloud.json")
  install(TARGETS tavrel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
else()
  install(TARGETS tavrel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
# The program starts the local cloud from its own folder (lib/local_cloud.h).
install(TARGETS tavrel-localcloud RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The entry names the program by its absolute path, known only when installing (the prefix may
# be given then), so it is written at install time.
install(CODE "
  set(TAVREL_ENTRY_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/tavrel.desktop.in\")
  set(TAVREL_ENTRY_FILE \"${CMAKE_CURRENT_BINARY_DIR}/desktop/${TAVREL_APP_ID}.desktop\")
  set(TAVREL_PROGRAM_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TAVREL_PROGRAM_NAME \"$<TARGET_FILE_NAME:tavrel>\")
  set(TAVREL_APP_ID \"${TAVREL_APP_ID}\")
  set(TAVREL_WM_CLASS \"${TAVREL_WM_CLASS}\")
  set(TAVREL_ENTRY_DESTINATION \"${CMAKE_INSTALL_DATADIR}/applications\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/write_entry.cmake")

foreach(_tavrel_icon IN ITEMS "32x32" "128x128" "128x128@2x")
  # "128x128@2x" is the 128 icon drawn for double-density screens: the theme's "128x128@2".
  string(REPLACE "@2x" "@2" _tavrel_theme_size "${_tavrel_icon}")
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/icons/${_tavrel_icon}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_tavrel_theme_size}/apps"
          RENAME "${TAVREL_APP_ID}.png")
endforeach()
