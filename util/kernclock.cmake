# kernclock: the kernel clock-discipline utility. The report's texts sit in
# a library of their own, which the unit tests link too.
add_library(kernclock_text STATIC ${CMAKE_CURRENT_LIST_DIR}/kernclock_text.cpp)
target_include_directories(kernclock_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
tempus_warnings(kernclock_text)

add_executable(kernclock ${CMAKE_CURRENT_LIST_DIR}/kernclock.cpp)
target_link_libraries(kernclock PRIVATE kernclock_text ntp)
tempus_warnings(kernclock)
