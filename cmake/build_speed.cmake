# What makes the builds of the test command faster without changing what they
# build: the mold linker for the Linux programs.  (A precompiled header of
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
