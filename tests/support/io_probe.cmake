# The daemon's network I/O under a minimal main loop (broadcast and
# multicast reception, group membership, input floods).
add_executable(io_probe ${CMAKE_CURRENT_LIST_DIR}/io_probe.cpp)
target_link_libraries(io_probe PRIVATE tempusd_core ntp isc)
set_target_properties(io_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(io_probe)
