# Test helpers. Every test file becomes one executable; each gtest case runs as its own CTest test
# with a time-out, so a hang fails fast.
if(KAVLO_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

set(KAVLO_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
set(KAVLO_TEST_DBUS_DIR ${CMAKE_BINARY_DIR}/test-dbus)

# kavlo_add_tests(DIR <dir> LIBS <libs...> [TSAN_PATTERN <regex>])
# Each DIR/*_test.cpp becomes an executable. Files whose name matches *concurrency* are also
# built in the ThreadSanitizer build.
function(kavlo_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  if(NOT KAVLO_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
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
        TIMEOUT 120
        FIXTURES_REQUIRED "kavlo_pki;kavlo_dbus"
        ENVIRONMENT "KAVLO_TEST_PKI=${KAVLO_TEST_PKI_DIR};KAVLO_TEST_DBUS_DIR=${KAVLO_TEST_DBUS_DIR};KAVLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KAVLO_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endfunction()
