# The product's version and the build's platform, written once into a header
# of the build folder (build_info.h) that src/base/version.cpp reads.  The
# version comes from project(VERSION); the git description of the checkout,
# when there is one, tells builds of the same version apart.
set(CVB_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --abbrev=10
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE CVB_GIT_DESCRIPTION OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE git_status)
  if(git_status EQUAL 0 AND CVB_GIT_DESCRIPTION)
    set(CVB_VERSION "${CVB_VERSION}+g${CVB_GIT_DESCRIPTION}")
  endif()
endif()
if(WIN32)
  string(REGEX REPLACE "-.*" "" cvb_arch "${CVB_MINGW_TRIPLE}")
  set(CVB_PLATFORM "windows-${cvb_arch}")
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CVB_PLATFORM)
endif()
set(CVB_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.h.in" "${CVB_GENERATED_DIR}/build_info.h" @ONLY)
