# The appliers' neighbours that reach the network, the clock framework,
# Autokey, the control server and the daemon files are redirected into
# the test, next to the protocol engine's capture.
set(UNIT_config_apply_LIBS ${PROTO_CAPTURE_LIBS})
set(UNIT_config_apply_SEAMS ${PROTO_CAPTURE_SEAMS} io_open_sockets
  refclock_control crypto_config crypto_setup ctlsettrap stats_config
  getauthkeys set_sys_var intres_getaddrinfo)
