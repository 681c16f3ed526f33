# Checks that a Loader-only host links nothing beyond the Loader: no libcurl
# in its dynamic section and no symbol of the executor engine, the workspace,
# the JSON Schema validator or the inference library.
#   cmake -DPROGRAM=... -P check_linking.cmake
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
if(dynamic MATCHES "libcurl")
  message(FATAL_ERROR "${PROGRAM} needs libcurl:\n${dynamic}")
endif()
execute_process(COMMAND nm -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
foreach(namespace "quor_skill::executor::engine::" "quor_skill::workspace::" "quor_skill::jsonschema::"
                  "quor_skill::inference::" "quor_skill::api::" "quor_skill::adapters::")
  string(FIND "${symbols}" "${namespace}" found)
  if(NOT found EQUAL -1)
    string(SUBSTRING "${symbols}" ${found} 200 context)
    message(FATAL_ERROR "${PROGRAM} holds symbols of ${namespace}: ${context}")
  endif()
endforeach()
