# Stand-ins for the daemon's main loop: signal-driven input into receive
# buffers, and the host side of asynchronous name resolution.
foreach(probe sigio_probe intres_probe)
  add_executable(${probe} ${CMAKE_CURRENT_LIST_DIR}/${probe}.cpp)
  target_link_libraries(${probe} PRIVATE ntp isc)
  set_target_properties(${probe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
  tempus_warnings(${probe})
endforeach()
