set(UNIT_crypto_trail_SEAMS _Z19record_crypto_statsP10sockaddr_uPKc)  # record_crypto_stats(sockaddr_u*, const char*)
