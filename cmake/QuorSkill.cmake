# Helpers shared by every area of the library.
include(GNUInstallDirs)

# Warnings and sanitizers for every target of the project. The project's own
# code keeps off asio's deprecated interfaces; hosts are left free to use them.
function(quor_skill_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(${target} PRIVATE ASIO_NO_DEPRECATED)
  if(QUOR_SKILL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUOR_SKILL_BUILD_FUZZ)
    # Coverage for libFuzzer in every target; only fuzz targets link its main.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# quor_skill_area(NAME <area> [SOURCES_DIR <dir>] [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Declares the library target quor_skill_<area> (alias quor_skill::<area>) from
# every source below src/<area>.
function(quor_skill_area)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${ARG_NAME}/*.cpp)
  add_library(quor_skill_${ARG_NAME} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  add_library(quor_skill::${ARG_NAME} ALIAS quor_skill_${ARG_NAME})
  target_include_directories(quor_skill_${ARG_NAME}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quor_skill_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The public headers are C++20: a host linking the target is compiled so.
  target_compile_features(quor_skill_${ARG_NAME} PUBLIC cxx_std_20)
  set_target_properties(quor_skill_${ARG_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON EXPORT_NAME ${ARG_NAME})
  quor_skill_target_options(quor_skill_${ARG_NAME})
  # Installed as quor_skill::<area> of the exported CMake package (cmake/Install.cmake).
  install(TARGETS quor_skill_${ARG_NAME} EXPORT quor_skill_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# quor_skill_tests(NAME <area> DEPS <targets>...)
# Builds every test source below tests/<area> into quor_skill_<area>_tests and
# registers each test case with CTest.
function(quor_skill_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${ARG_NAME}/*.cpp)
  add_executable(quor_skill_${ARG_NAME}_tests ${sources})
  target_include_directories(quor_skill_${ARG_NAME}_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(quor_skill_${ARG_NAME}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(quor_skill_${ARG_NAME}_tests PRIVATE
    QUOR_SKILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUOR_SKILL_SHARED_DIR="${QUOR_SKILL_SHARED_DIR}")
  quor_skill_target_options(quor_skill_${ARG_NAME}_tests)
  gtest_discover_tests(quor_skill_${ARG_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_NAME})
endfunction()

# quor_skill_bench(NAME <name> SOURCES <files>... DEPS <targets>...)
# A Google Benchmark program; built with the project, never run by the tests.
function(quor_skill_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(bench_${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(bench_${ARG_NAME} PRIVATE
    QUOR_SKILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUOR_SKILL_SHARED_DIR="${QUOR_SKILL_SHARED_DIR}")
  quor_skill_target_options(bench_${ARG_NAME})
endfunction()
