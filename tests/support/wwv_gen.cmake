# The WWV/WWVH broadcast generator the end-to-end tests feed the audio
# clock with.
add_executable(wwv_gen ${CMAKE_CURRENT_LIST_DIR}/wwv_gen.cpp)
set_target_properties(wwv_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(wwv_gen)
