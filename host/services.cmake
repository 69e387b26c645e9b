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
gtest_discover_tests(services_test DISCOVERY_MODE PRE_TEST)
