# The support library's symmetric key reader over a file a program wrote.
add_executable(authkeys_probe ${CMAKE_CURRENT_LIST_DIR}/authkeys_probe.cpp)
target_link_libraries(authkeys_probe PRIVATE ntp)
set_target_properties(authkeys_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(authkeys_probe)
