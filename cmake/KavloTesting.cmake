# Test helpers. Every test file becomes one executable; each gtest case runs as its own CTest test
# with a time-out, so a hang fails fast.
if(KAVLO_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

set(KAVLO_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
set(KAVLO_TEST_DBUS_DIR ${CMAKE_BINARY_DIR}/test-dbus)

# kavlo_add_tests(DIR <dir> LIBS <libs...> [TSAN_PATTERN <regex>])
# Each *_test.cpp below DIR becomes an executable. Files whose name matches *concurrency* are also
# built in the ThreadSanitizer build.
function(kavlo_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  if(NOT KAVLO_TESTS)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    if(KAVLO_TSAN AND NOT name MATCHES "concurrency")
      continue()
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} kavlo_test_support GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES
        TIMEOUT 120)
    # List-valued properties do not survive gtest_discover_tests' PRE_TEST hand-over (each list
    # element becomes an argument of its own), so they are set by a file ctest reads after the
    # discovered tests (${name}_TESTS).
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake CONTENT
"if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES
    FIXTURES_REQUIRED [==[kavlo_pki;kavlo_dbus]==]
    ENVIRONMENT [==[KAVLO_TEST_PKI=${KAVLO_TEST_PKI_DIR};KAVLO_TEST_DBUS_DIR=${KAVLO_TEST_DBUS_DIR};KAVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KAVLO_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  endforeach()
endfunction()

# kavlo_add_time_zone_tests(TARGET <test executable> ZONES <zone...>)
# Registers a test executable made by kavlo_add_tests once more per time zone, each zone in its
# own processes (TZ in the environment): glibc reads the zone once per process. The environment
# is set the way kavlo_add_tests sets it, by a file ctest reads after the discovered tests.
function(kavlo_add_time_zone_tests)
  cmake_parse_arguments(Z "" "TARGET" "ZONES" ${ARGN})
  if(NOT KAVLO_TESTS OR NOT TARGET ${Z_TARGET})
    return()
  endif()
  foreach(zone ${Z_ZONES})
    string(MAKE_C_IDENTIFIER "${Z_TARGET}_${zone}" list)
    gtest_discover_tests(${Z_TARGET}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "TZ=${zone}."
      TEST_LIST ${list}_TESTS
      PROPERTIES
        TIMEOUT 120)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake CONTENT
"if(${list}_TESTS)
  set_tests_properties(\${${list}_TESTS} PROPERTIES
    ENVIRONMENT [==[TZ=${zone};KAVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KAVLO_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake)
  endforeach()
endfunction()
