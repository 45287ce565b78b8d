# What makes the builds of the test command faster without changing what they
# build: the mold linker for the Linux programs, and the test programs
# compiled in batches with lighter flags.  (A precompiled header of
# GoogleTest and the standard headers for the test programs was measured at
# about 1 s of CPU per test file, under 1 % of a build, and GCC 12 loses
# libstdc++'s diagnostic pragmas inside one: not used.)

# mold links the large test programs with their debug information in a
# fraction of ld.bfd's time.  scripts/setup.sh installs it; without it (or
# with -DCVB_MOLD=OFF) the compiler's default linker links.
option(CVB_MOLD "Link the Linux programs with mold when it is installed" ON)
if(CVB_MOLD AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold CVB_HAVE_MOLD)
  if(CVB_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# The test programs are compiled in batches of sources (a unity build: the
# GoogleTest and standard headers are read once per batch, and what the
# sources share is generated once) and, outside the sanitizer builds, at -O1
# with line tables only (-g1): they run the shipped code from the core
# library, which keeps the build type's flags.  Together about half of their
# compile time.  A source that cannot share a batch with its neighbours (two
# helpers of one name in anonymous namespaces) names its helper apart.
option(CVB_UNITY_TESTS "Compile the test programs in batches of sources" ON)
if(CVB_SANITIZE)
  set(cvb_default_test_options "")
else()
  set(cvb_default_test_options "-O1;-g1")
endif()
set(CVB_TEST_COMPILE_OPTIONS "${cvb_default_test_options}" CACHE STRING
  "Compile options of the test programs, after the build type's")
function(cvb_test_target target)
  if(CVB_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_options(${target} PRIVATE ${CVB_TEST_COMPILE_OPTIONS})
endfunction()
