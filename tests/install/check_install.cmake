# Installs the built tree into a temporary prefix, then builds and runs two
# out-of-tree consumers against it: one through find_package(quor_skill
# CONFIG), one through pkg-config's quor_skill-loader.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DSKILLS=... -P check_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(forbidden src tests)
  file(GLOB_RECURSE leaked ${prefix}/*/${forbidden}/*)
  if(leaked)
    message(FATAL_ERROR "installed files from ${forbidden}/: ${leaked}")
  endif()
endforeach()

# find_package consumer
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/find_package_consumer -B ${WORK_DIR}/find_package -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
run(${WORK_DIR}/find_package/consumer ${SKILLS} word-count)
if(NOT last_output MATCHES "^succeeded")
  message(FATAL_ERROR "find_package consumer printed: ${last_output}")
endif()

# pkg-config consumer
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs quor_skill-loader OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know quor_skill-loader")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run(${CXX} -std=c++20 -O1 ${build_flags} ${SOURCE_DIR}/tests/install/pkg_config_consumer/main.cpp
    -o ${WORK_DIR}/pkg_config_consumer ${flags})
run(${WORK_DIR}/pkg_config_consumer ${SKILLS} word-count)
if(NOT last_output MATCHES "^ok")
  message(FATAL_ERROR "pkg-config consumer printed: ${last_output}")
endif()
