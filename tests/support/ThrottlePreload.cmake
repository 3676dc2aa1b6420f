# Preloaded into a program to make chosen files read as from a slow medium
# (see throttle_preload.cpp). Both the tests and the benchmarks use it, so
# whichever comes first defines it.
if(NOT TARGET throttle_preload)
  add_library(throttle_preload MODULE ${CMAKE_CURRENT_LIST_DIR}/throttle_preload.cpp)
  target_link_libraries(throttle_preload PRIVATE ${CMAKE_DL_LIBS})
  # Next to the programs, where bench/run looks for it.
  set_target_properties(throttle_preload PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
