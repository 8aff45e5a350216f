# Runs a fuzz target once over every file of its corpus; fails when the corpus is empty or a
# run fails. Used as a test in every preset.
file(GLOB inputs "${CORPUS}/*")
list(LENGTH inputs count)
if(count EQUAL 0)
  message(FATAL_ERROR "corpus ${CORPUS} is empty")
endif()
execute_process(COMMAND ${FUZZER} ${inputs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on its corpus (exit ${result})")
endif()
message(STATUS "replayed ${count} inputs through ${FUZZER}")
