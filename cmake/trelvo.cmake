# Precompiled headers: the JSON, formatting and test headers cost most of the build time,
# so they are compiled once and reused by every module library and every test program.
# Written only when it changes: a new time stamp at every configure would rebuild the headers.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_stub.cpp CONTENT "")
set(TRELVO_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)
add_library(trelvo_pch STATIC ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_link_libraries(trelvo_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(trelvo_pch PRIVATE ${TRELVO_PCH_HEADERS})
add_library(trelvo_test_pch STATIC ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_link_libraries(trelvo_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
target_compile_definitions(trelvo_test_pch PRIVATE
  TRELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TRELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_precompile_headers(trelvo_test_pch PRIVATE ${TRELVO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# trelvo_module(NAME SOURCES a.cpp b.cpp DEPS trelvo_core ...)
# One static library per module; headers are included as "module/header.h".
function(trelvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(trelvo_${name} STATIC ${M_SOURCES})
  target_include_directories(trelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(trelvo_${name} PUBLIC ${M_DEPS} fmt::fmt)
  target_precompile_headers(trelvo_${name} REUSE_FROM trelvo_pch)
endfunction()

# The executable of one test program (shared by the two kinds of test below).
function(trelvo_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock fmt::fmt
    nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE
    TRELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TRELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM trelvo_test_pch)
endfunction()

# XDG folders of the build's own for every test, so no run touches the user's desktop files.
set(TRELVO_TEST_XDG "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-xdg/data;XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-xdg/config")
# The same for the tests a folder registered with add_test itself: call it at its end.
function(trelvo_private_xdg)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_property(env TEST ${t} PROPERTY ENVIRONMENT)
    if(NOT env MATCHES "XDG_DATA_HOME=")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${TRELVO_TEST_XDG})
    endif()
  endforeach()
endfunction()

# trelvo_test(NAME SOURCES t.cpp LIBS trelvo_core LABELS core [netns] [TIMEOUT s])
# A GoogleTest program registered as one CTest test with its labels.
function(trelvo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  trelvo_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TRELVO_EXE=$<TARGET_FILE:trelvo>;${TRELVO_TEST_XDG}")
endfunction()

# trelvo_netns_test(NAME SOURCES t.cpp LIBS ... LABELS m [RELAYS N] [NO_FORWARDER] [OWN_PIDS] [TIMEOUT s])
# Like trelvo_test, but the program runs inside the pc namespace of a fresh topology T built
# by tests/netns/with-topo.sh (default one relay). Adds the label netns; exit 77 (not root)
# counts as skipped. OWN_PIDS: in a process namespace of its own too, for a test that finds
# processes by name (tests/netns/own-pids.sh).
function(trelvo_netns_test name)
  cmake_parse_arguments(T "NO_FORWARDER;OWN_PIDS" "RELAYS;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  trelvo_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(NOT DEFINED T_RELAYS)
    set(T_RELAYS 1)
  endif()
  set(topo_flags --relays ${T_RELAYS})
  if(T_NO_FORWARDER)
    list(APPEND topo_flags --no-forwarder)
  endif()
  set(own_pids "")
  if(T_OWN_PIDS)
    set(own_pids ${CMAKE_SOURCE_DIR}/tests/netns/own-pids.sh)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/netns/with-topo.sh ${topo_flags} -- ${own_pids} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};netns" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77 ENVIRONMENT "TRELVO_EXE=$<TARGET_FILE:trelvo>;${TRELVO_TEST_XDG}")
endfunction()
