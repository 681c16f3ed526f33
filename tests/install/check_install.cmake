# Follows the README's install route, command for command, in a copy of the
# source tree; removes the copy, and with it the source tree's contract
# schemas, then builds and runs out-of-tree consumers against the prefix: one
# through find_package(quor_skill CONFIG) with quor_skill::testing (with the
# installed schemas, with a planted one, and with none installed), one through
# pkg-config's quor_skill-loader at C++23.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... [-DCXX_FLAGS=...] [-DLINKER_FLAGS=...]
#         [-DLAUNCHER=...] -DSKILLS=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(source ${WORK_DIR}/source)
set(prefix ${WORK_DIR}/prefix)

function(run)
  cmake_parse_arguments(ARG "" "IN" "" ${ARGN})
  if(NOT ARG_IN)
    set(ARG_IN ${WORK_DIR})
  endif()
  execute_process(COMMAND ${ARG_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${ARG_IN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARG_UNPARSED_ARGUMENTS} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(regex_quote out text)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" quoted "${text}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# The source tree as a host gets it: no build trees, no version control.
regex_quote(source_re ${SOURCE_DIR})
regex_quote(build_re ${BUILD_DIR})
file(COPY ${SOURCE_DIR}/ DESTINATION ${source}
     REGEX "^(${source_re}/(build|\\.git)|${build_re})$" EXCLUDE)

# The README's fenced block that configures with CMAKE_INSTALL_PREFIX=PREFIX.
file(READ ${SOURCE_DIR}/README.md readme)
if(NOT readme MATCHES "```sh\n(cmake -S [^`]*-DCMAKE_INSTALL_PREFIX=PREFIX[^`]*)```")
  message(FATAL_ERROR "README.md shows no install route configured with -DCMAKE_INSTALL_PREFIX=PREFIX")
endif()
string(REPLACE "\\\n" " " route "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" route "${route}")
set(commands 0)
foreach(line IN LISTS route)
  separate_arguments(words UNIX_COMMAND "${line}")
  if(NOT words)
    continue()
  endif()
  list(POP_FRONT words program)
  if(NOT program STREQUAL "cmake")
    message(FATAL_ERROR "the install route runs ${program}, not cmake: ${line}")
  endif()
  list(TRANSFORM words REPLACE "^-DCMAKE_INSTALL_PREFIX=PREFIX$" "-DCMAKE_INSTALL_PREFIX=${prefix}")
  if("-S" IN_LIST words)
    # This build's compiler and flags, so that the consumers link against it.
    list(APPEND words -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
         "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
    if(LAUNCHER)
      list(APPEND words -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
    endif()
  endif()
  run(${CMAKE_COMMAND} ${words} IN ${source})
  math(EXPR commands "${commands} + 1")
endforeach()
if(NOT commands EQUAL 3 OR NOT EXISTS ${prefix}/include/quor_skill/quor_skill.hpp)
  message(FATAL_ERROR "the install route (${commands} commands) installed nothing into ${prefix}")
endif()
file(REMOVE_RECURSE ${source})

foreach(forbidden src tests)
  file(GLOB_RECURSE leaked ${prefix}/*/${forbidden}/*)
  if(leaked)
    message(FATAL_ERROR "installed files from ${forbidden}/: ${leaked}")
  endif()
endforeach()
set(schemas ${prefix}/share/quor_skill/contracts/schemas)
foreach(schema skill-run-request.schema.json tool-capability.schema.json)
  if(NOT EXISTS ${schemas}/${schema})
    message(FATAL_ERROR "${schema} is not installed under ${schemas}")
  endif()
endforeach()

# find_package consumer, with quor_skill::testing as its model.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/find_package_consumer -B ${WORK_DIR}/find_package -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
set(consumer ${WORK_DIR}/find_package/consumer)
function(expect_consumer what pattern)
  execute_process(COMMAND ${consumer} ${SKILLS} word-count OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "find_package consumer, ${what}, printed: ${out}\n${err}")
  endif()
endfunction()
expect_consumer("with the installed schemas" "^succeeded")
# The installed file comes first: a planted schema that refuses everything
# refuses the caller tool.
file(WRITE ${schemas}/tool-capability.schema.json "{\"not\": {}}")
expect_consumer("with a planted capability schema" "^refused: ")
# Without the installed files the library's own copies serve.
file(REMOVE_RECURSE ${prefix}/share/quor_skill)
expect_consumer("without installed schemas" "^succeeded")

# pkg-config: the flags carry no language level and leave asio's deprecated
# interfaces to the host.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(package quor_skill-loader quor_skill quor_skill-testing)
  execute_process(COMMAND pkg-config --cflags --libs ${package} OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package}")
  endif()
  if(flags MATCHES "-std=|ASIO_NO_DEPRECATED")
    message(FATAL_ERROR "pkg-config ${package} imposes on hosts: ${flags}")
  endif()
endforeach()
execute_process(COMMAND pkg-config --cflags --libs quor_skill-loader OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run(${CXX} -std=c++23 -O1 ${build_flags} ${SOURCE_DIR}/tests/install/pkg_config_consumer/main.cpp
    -o ${WORK_DIR}/pkg_config_consumer ${flags})
run(${WORK_DIR}/pkg_config_consumer ${SKILLS} word-count)
if(NOT last_output MATCHES "^ok")
  message(FATAL_ERROR "pkg-config consumer printed: ${last_output}")
endif()
