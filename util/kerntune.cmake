# kerntune: the kernel tick utility.
add_executable(kerntune ${CMAKE_CURRENT_LIST_DIR}/kerntune.cpp)
target_link_libraries(kerntune PRIVATE ntp)
tempus_warnings(kerntune)
