# The product's version and the build's platform, written into a header of
# the build folder (build_info.h) that src/base/version.cpp reads.  The version
# comes from project(VERSION); the git description of the checkout, when there
# is one, tells builds of the same version apart.  The header is written at
# configure time and brought up to date at every build (build_info.cmake).
if(WIN32)
  string(REGEX REPLACE "-.*" "" cvb_arch "${CVB_MINGW_TRIPLE}")
  set(CVB_PLATFORM "windows-${cvb_arch}")
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CVB_PLATFORM)
endif()
set(CVB_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(cvb_build_info_args -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
  -DOUTPUT=${CVB_GENERATED_DIR}/build_info.h -DPROJECT_VERSION=${PROJECT_VERSION}
  -DCVB_PLATFORM=${CVB_PLATFORM} -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${cvb_build_info_args} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(cvb_build_info COMMAND ${CMAKE_COMMAND} ${cvb_build_info_args}
  BYPRODUCTS ${CVB_GENERATED_DIR}/build_info.h VERBATIM)
