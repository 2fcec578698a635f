# The audio time-code generator of the audio decoders' end-to-end tests.
add_executable(tempus_audiogen ${CMAKE_CURRENT_LIST_DIR}/audiogen.cpp)
set_target_properties(tempus_audiogen PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(tempus_audiogen)
