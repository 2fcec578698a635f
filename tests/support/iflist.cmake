# The probe that prints the support library's view of the network
# (interface iterator, capability probes, verified host names).
add_executable(iflist_probe ${CMAKE_CURRENT_LIST_DIR}/iflist_probe.cpp)
target_link_libraries(iflist_probe PRIVATE ntp isc)
set_target_properties(iflist_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(iflist_probe)
