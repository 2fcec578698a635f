set(UNIT_crypto_trail_SEAMS ${CRYPTO_SEAMS})
