# Runs CvBackup_upt.exe by hand (no switches) under Wine with the event
# log's error channel on, and checks that the program reported exactly one
# error event (the system's text for a dispatcher that cannot reach the
# service control manager) and wrote no activity log.
#   cmake -DEMULATOR=... -DEXE=... -DWORK=... -P run_by_hand.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${EXE}" DESTINATION "${WORK}")
get_filename_component(name "${EXE}" NAME)
set(ENV{WINEDEBUG} "-all,err+eventlog")
execute_process(COMMAND "${EMULATOR}" "${WORK}/${name}"
                RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "exit status ${status}, expected 1; stderr:\n${err}")
endif()
string(REGEX MATCHALL "err:eventlog:ReportEventW L\"[^\n]*\"" events "${err}")
list(LENGTH events count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${count} error events, expected 1; stderr:\n${err}")
endif()
# The system's text for 1063 in the prefix's language, as Wine 8 has it
# (pt_BR: "Falha na conexão ao controlador do serviço.").
if(DEFINED EXPECTED AND NOT events MATCHES "${EXPECTED}")
  message(FATAL_ERROR "event ${events} does not hold \"${EXPECTED}\"")
endif()
if(EXISTS "${WORK}/LOG_CvBackup_upt.txt")
  message(FATAL_ERROR "run by hand wrote an activity log")
endif()
message(STATUS "one error event: ${events}")
file(REMOVE_RECURSE "${WORK}")
