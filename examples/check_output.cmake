# Runs PROGRAM with ARGS and checks its exit status against EXPECTED_RC and,
# when EXPECTED names a file, its standard output against that file's text.
execute_process(COMMAND ${PROGRAM} ${ARGS}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL EXPECTED_RC)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_RC}\nstdout:\n${output}\nstderr:\n${errors}")
endif()
if(DEFINED EXPECTED)
  file(READ ${EXPECTED} wanted)
  if(NOT output STREQUAL wanted)
    message(FATAL_ERROR "output differs from ${EXPECTED}:\n${output}")
  endif()
endif()
