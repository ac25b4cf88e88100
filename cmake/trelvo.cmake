# trelvo_module(NAME SOURCES a.cpp b.cpp DEPS trelvo_core ...)
# One static library per module; headers are included as "module/header.h".
function(trelvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(trelvo_${name} STATIC ${M_SOURCES})
  target_include_directories(trelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(trelvo_${name} PUBLIC ${M_DEPS})
endfunction()

# trelvo_test(NAME SOURCES t.cpp LIBS trelvo_core LABELS core [netns] [TIMEOUT s])
# A GoogleTest program registered as one CTest test with its labels.
function(trelvo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TRELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TRELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TRELVO_EXE=$<TARGET_FILE:trelvo>")
endfunction()
