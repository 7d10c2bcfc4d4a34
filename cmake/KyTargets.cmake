# Helpers that give every target of ours the same warnings and layout.

set(KY_WARNINGS -Wall -Wextra -Werror)

# ky_library(name SOURCES a.cpp ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [MODULE])
function(ky_library name)
  cmake_parse_arguments(KY "MODULE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(KY_MODULE)
    add_library(${name} MODULE ${KY_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "")
  else()
    add_library(${name} ${KY_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${KY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${KY_PUBLIC_LIBS} PRIVATE ${KY_PRIVATE_LIBS})
endfunction()

# ky_executable(name SOURCES ... LIBS ...)
function(ky_executable name)
  cmake_parse_arguments(KY "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KY_SOURCES})
  target_compile_options(${name} PRIVATE ${KY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${KY_LIBS})
endfunction()

# ky_test(name SOURCES ... LIBS ... [TIMEOUT s] [LAUNCHER program args...] [ENVIRONMENT NAME=value])
# One GoogleTest executable per module; its main hands a device worker over first, so tests
# that start worker processes (which run /proc/self/exe again) work in any test executable.
# LAUNCHER runs the executable (for listing and for every case) through a wrapper, for example
# one that gives it a D-Bus session or a display of its own.
function(ky_test name)
  cmake_parse_arguments(KY "" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(NOT KY_TIMEOUT)
    set(KY_TIMEOUT 120)
  endif()
  add_executable(${name} ${KY_SOURCES})
  target_compile_options(${name} PRIVATE ${KY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${KY_LIBS} ky_test_main GTest::gtest GTest::gmock)
  if(KY_LAUNCHER)
    # GoogleTest's discovery runs the target through this property, cross-compiling or not.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${KY_LAUNCHER})
  endif()
  set(properties TIMEOUT ${KY_TIMEOUT})
  if(KY_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT ${KY_ENVIRONMENT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
