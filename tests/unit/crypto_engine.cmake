set(UNIT_crypto_engine_SEAMS _Z19record_crypto_statsP10sockaddr_uPKc)  # record_crypto_stats(sockaddr_u*, const char*)
