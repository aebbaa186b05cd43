# Third-party dependencies, all from Debian packages; their headers are SYSTEM includes.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kavlo_asio INTERFACE)
target_include_directories(kavlo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kavlo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kavlo_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

if(KAVLO_TESTS OR KAVLO_BENCH)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
# The stand-in servers are built for the demo (scripts/run) too, with the tests off.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian ships cpp-httplib compiled (split mode): its flags must match the library's build.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
