# The slow medium (slowfs.cpp), a FUSE file system. Both the tests and the
# benchmarks use it, so whichever comes first defines it. Without libfuse3
# (scripts/deps installs it) it is left out, and what needs it says so.
if(NOT TARGET vorlek_slowfs)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
  if(FUSE3_FOUND)
    add_executable(vorlek_slowfs ${CMAKE_CURRENT_LIST_DIR}/slowfs.cpp)
    target_link_libraries(vorlek_slowfs PRIVATE PkgConfig::FUSE3 Threads::Threads)
  else()
    message(STATUS "fuse3 not found: no slow medium, the tests that need it are skipped")
  endif()
endif()
