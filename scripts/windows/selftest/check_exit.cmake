# Runs EXE through EMULATOR with exit codes 0 and 7 and checks both come back.
foreach(code 0 7)
  execute_process(COMMAND ${EMULATOR} ${EXE} ${code} RESULT_VARIABLE rc)
  if(NOT rc EQUAL code)
    message(FATAL_ERROR "exit code ${code} came back as '${rc}'")
  endif()
endforeach()
