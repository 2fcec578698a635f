# privctl's client driven request by request, for the end-to-end tests.
add_executable(privctl_probe ${CMAKE_CURRENT_LIST_DIR}/privctl_probe.cpp)
target_link_libraries(privctl_probe PRIVATE privctl_lib ntp)
tempus_warnings(privctl_probe)
set_target_properties(privctl_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
