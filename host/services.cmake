# Page calls, the permission set and the platform services behind them.
# Included from host/CMakeLists.txt; paths are relative to this file.

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(TAVREL_SVC_DEPS REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 libsecret-1 libnotify gio-2.0 gio-unix-2.0)

set(_svc ${CMAKE_CURRENT_LIST_DIR})

# Pure logic: no GTK, no WebKit.
add_library(tavrel_page_calls STATIC
  ${_svc}/src/lib/permissions.cpp
  ${_svc}/src/lib/commands.cpp
  ${_svc}/src/lib/page_calls.cpp
  ${_svc}/src/lib/events.cpp
  ${_svc}/src/lib/loopback_request.cpp
  ${_svc}/src/lib/origin.cpp)
target_include_directories(tavrel_page_calls PUBLIC ${_svc}/src)
target_link_libraries(tavrel_page_calls PUBLIC nlohmann_json::nlohmann_json)

# The platform side: credential store, loopback listener, notifications, opener, page channel.
add_library(tavrel_services STATIC
  ${_svc}/src/shell/credential_store.cpp
  ${_svc}/src/shell/loopback_listener.cpp
  ${_svc}/src/shell/desktop_services.cpp
  ${_svc}/src/shell/page_channel.cpp)
target_include_directories(tavrel_services PUBLIC ${_svc}/src)
target_link_libraries(tavrel_services PUBLIC tavrel_page_calls PkgConfig::TAVREL_SVC_DEPS)

add_executable(page_calls_test ${_svc}/tests/page_calls_test.cpp)
target_link_libraries(page_calls_test PRIVATE tavrel_page_calls GTest::gtest_main)
gtest_discover_tests(page_calls_test DISCOVERY_MODE PRE_TEST)

# Needs a session bus with an unlocked keyring (scripts/session.sh provides one).
add_executable(services_test ${_svc}/tests/services_test.cpp)
target_link_libraries(services_test PRIVATE tavrel_services GTest::gtest_main)
target_include_directories(services_test PRIVATE ${_svc}/tests)
# The notification test owns the session's notification service name while it runs, as the
# window tests (which show notifications) expect to: they share one lock.
gtest_discover_tests(services_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES RESOURCE_LOCK tavrel_display)

# With the shell's targets (include this file after them): the page channel in the host, and
# the host's page calls tested in a real window.
if(TARGET tavrel_host_lib AND TARGET tavrel_pack)
  add_library(tavrel_page_channel STATIC ${_svc}/src/shell/page_services.cpp)
  target_link_libraries(tavrel_page_channel PUBLIC tavrel_services tavrel_shell)
  # The shell hands link clicks meant for a new window to the opener.
  target_link_libraries(tavrel_shell PUBLIC tavrel_services)

  # A probe page that loads the real bindings, bundled the way the front end's build does.
  find_program(TAVREL_NPX npx)
  set(_probe_src ${_svc}/tests/calls_probe)
  set(_probe ${CMAKE_CURRENT_BINARY_DIR}/calls_probe)
  file(GLOB _bindings CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/app/host/*.ts)
  if(TAVREL_NPX AND EXISTS ${PROJECT_SOURCE_DIR}/web/node_modules/.bin/rolldown)
    add_custom_command(
      OUTPUT ${_probe}/index.html ${_probe}/probe.js ${_probe}/bindings.js
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_probe}
      COMMAND ${CMAKE_COMMAND} -E copy ${_probe_src}/index.html ${_probe_src}/probe.js ${_probe}
      COMMAND ${TAVREL_NPX} --no-install rolldown ${_probe_src}/bindings.ts --format esm
              --platform browser --file ${_probe}/bindings.js
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web
      DEPENDS ${_probe_src}/index.html ${_probe_src}/probe.js ${_probe_src}/bindings.ts ${_bindings}
      COMMENT "Bundling the host bindings for the calls probe"
      VERBATIM)
    tavrel_add_pack(calls ${_probe} DEPENDS ${_probe}/index.html ${_probe}/probe.js
                                            ${_probe}/bindings.js)

    add_executable(tavrel_calls_host ${_svc}/tests/probe_host_main.cpp
                                     ${_svc}/src/shell/test_hooks.cpp)
    target_link_libraries(tavrel_calls_host PRIVATE tavrel_host_app tavrel_pack_calls)

    add_executable(host_calls_window_test ${_svc}/tests/host_calls_window_test.cpp
                                          ${_svc}/tests/process.cpp ${_svc}/tests/x11_client.cpp)
    target_include_directories(host_calls_window_test PRIVATE ${_svc}/tests ${_svc}/src)
    target_link_libraries(host_calls_window_test PRIVATE PkgConfig::TAVREL_SVC_DEPS PkgConfig::HOST_GTK
                                                         nlohmann_json::nlohmann_json
                                                         GTest::gtest_main)
    target_compile_definitions(host_calls_window_test
                               PRIVATE TAVREL_CALLS_HOST="$<TARGET_FILE:tavrel_calls_host>")
    add_dependencies(host_calls_window_test tavrel_calls_host)
    gtest_discover_tests(host_calls_window_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES RESOURCE_LOCK tavrel_display TIMEOUT 300)

    # The same host with a keyring that is locked and cannot be unlocked, on a bus of its own.
    add_executable(host_locked_keyring_test ${_svc}/tests/locked_keyring_test.cpp
                                            ${_svc}/tests/process.cpp)
    target_include_directories(host_locked_keyring_test PRIVATE ${_svc}/tests)
    target_link_libraries(host_locked_keyring_test PRIVATE tavrel_services GTest::gtest_main)
    target_compile_definitions(host_locked_keyring_test
                               PRIVATE TAVREL_CALLS_HOST="$<TARGET_FILE:tavrel_calls_host>")
    add_dependencies(host_locked_keyring_test tavrel_calls_host)
    add_test(NAME host_locked_keyring
             COMMAND ${_svc}/tests/without_prompter.sh $<TARGET_FILE:host_locked_keyring_test>)
    set_tests_properties(host_locked_keyring PROPERTIES RESOURCE_LOCK tavrel_display TIMEOUT 300)
  else()
    message(WARNING "web/node_modules is missing (run `make setup`): the host calls window test "
                    "is left out of this build.")
  endif()
endif()
