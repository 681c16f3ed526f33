# Every dependency is a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)

# asio is header-only and ships no CMake package on Debian.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET quor_skill_asio)
  add_library(quor_skill_asio INTERFACE)
  target_include_directories(quor_skill_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  target_compile_definitions(quor_skill_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  # asio recognises Clang's C++20 coroutines only when told (it looks for the
  # pre-standard __cpp_coroutines macro).
  target_compile_definitions(quor_skill_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
  # asio 1.22 finds C++20 coroutines on GCC only; Clang with libstdc++ has them too.
  target_compile_definitions(quor_skill_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
  target_link_libraries(quor_skill_asio INTERFACE Threads::Threads)
  set_target_properties(quor_skill_asio PROPERTIES EXPORT_NAME asio)
  add_library(quor_skill::asio ALIAS quor_skill_asio)
  install(TARGETS quor_skill_asio EXPORT quor_skill_targets)
endif()

if(QUOR_SKILL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUOR_SKILL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
