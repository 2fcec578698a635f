set(UNIT_crypto_engine_SEAMS ${CRYPTO_SEAMS})
