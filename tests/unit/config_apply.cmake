# The appliers' neighbours that reach the network, the clock framework,
# Autokey, the control server and the daemon files are redirected into
# the test, next to the protocol engine's capture.
set(UNIT_config_apply_LIBS ${PROTO_CAPTURE_LIBS})
set(UNIT_config_apply_SEAMS ${PROTO_CAPTURE_SEAMS}
  _Z15io_open_socketsv                        # io_open_sockets()
  _Z16refclock_controlP10sockaddr_uPK12refclockstatPS1_  # refclock_control(sockaddr_u*, const refclockstat*, refclockstat*)
  _Z13crypto_configiPKc                       # crypto_config(int, const char*)
  _Z12crypto_setupv                           # crypto_setup()
  _Z10ctlsettrapP10sockaddr_uP9interfaceii    # ctlsettrap(sockaddr_u*, endpt*, int, int)
  _Z12stats_configiPKc                        # stats_config(int, const char*)
  _Z11getauthkeysPKc                          # getauthkeys(const char*)
  _Z11set_sys_varPKcmt                        # set_sys_var(const char*, u_long, u_short)
  _Z18intres_getaddrinfoPKcS0_PK8addrinfoPPS1_)  # intres_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
