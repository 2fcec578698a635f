# certsmith: Autokey keys and certificates, and the symmetric key file.
add_executable(certsmith
  ${CMAKE_CURRENT_LIST_DIR}/certsmith.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certsmith_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certsmith_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certsmith_ident.cpp)
target_include_directories(certsmith PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(certsmith PRIVATE ntp)
tempus_options(certsmith ${CMAKE_CURRENT_LIST_DIR}/certsmith-opts.def)
tempus_warnings(certsmith)
