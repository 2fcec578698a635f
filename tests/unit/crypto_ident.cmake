# The fuzz target over the identity responses and checks
# (scripts/test.d/fuzz_crypto_ident.sh builds it with clang, libFuzzer and
# the sanitizers in a build tree of its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_crypto_ident ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_crypto_ident.cpp)
  target_link_libraries(fuzz_crypto_ident PRIVATE tempusd_core ntp)
  target_compile_options(fuzz_crypto_ident PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_crypto_ident PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_crypto_ident)
endif()
