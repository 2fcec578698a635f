# The device shim: a preloaded library that makes the devices of a device
# namespace look like the hardware the program under test expects.
add_library(devshim_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/devshim/devshim_preload.cpp)
target_link_libraries(devshim_preload PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(devshim_preload PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support/devshim)
tempus_warnings(devshim_preload)
