# Writes build_info.h (see version.cmake), run at every build so that the git
# description follows the checkout's commits; the file is rewritten only when
# its text changes, so an unchanged checkout recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=x.y.z -DCVB_PLATFORM=... -P build_info.cmake
set(CVB_VERSION "${PROJECT_VERSION}")
string(REPLACE "." ";" parts "${PROJECT_VERSION}")
list(GET parts 0 PROJECT_VERSION_MAJOR)
list(GET parts 1 PROJECT_VERSION_MINOR)
list(GET parts 2 PROJECT_VERSION_PATCH)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --abbrev=10
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE description OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE git_status)
  if(git_status EQUAL 0 AND description)
    set(CVB_VERSION "${CVB_VERSION}+g${description}")
  endif()
endif()
configure_file("${SOURCE_DIR}/cmake/build_info.h.in" "${OUTPUT}" @ONLY)
