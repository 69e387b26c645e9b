# Install-time step of install.cmake: writes the desktop entry with the installed program's
# absolute path and installs it, so that it is listed in the install manifest.

cmake_path(ABSOLUTE_PATH TAVREL_PROGRAM_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           NORMALIZE OUTPUT_VARIABLE _program)
cmake_path(APPEND _program "${TAVREL_PROGRAM_NAME}")

# A line break or other control character cannot be written into a desktop entry's value.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       _control_characters)
if(_program MATCHES "[${_control_characters}]")
  message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()

# The program as one quoted Exec argument: '"', '`', '$' and '\' get a backslash, '%' is doubled
# (else the launcher reads a field code); then every '\' is doubled, as in any string value.
set(_exec "${_program}")
string(REPLACE [[\]] [[\\]] _exec "${_exec}")
string(REPLACE [["]] [[\"]] _exec "${_exec}")
string(REPLACE [[`]] [[\`]] _exec "${_exec}")
string(REPLACE [[$]] [[\$]] _exec "${_exec}")
string(REPLACE [[%]] [[%%]] _exec "${_exec}")
set(_exec "\"${_exec}\"")
string(REPLACE [[\]] [[\\]] TAVREL_EXEC "${_exec}")

configure_file("${TAVREL_ENTRY_TEMPLATE}" "${TAVREL_ENTRY_FILE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAVREL_ENTRY_DESTINATION}" TYPE FILE
     FILES "${TAVREL_ENTRY_FILE}")
