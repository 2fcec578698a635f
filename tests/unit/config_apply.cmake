# The appliers' neighbours that reach the network, the clock framework,
# Autokey, the control server and the daemon files are redirected into
# the test, next to the protocol engine's capture.
set(UNIT_config_apply_LIBS ${PROTO_CAPTURE_LINK}
  -Wl,--wrap=_Z15io_open_socketsv
  -Wl,--wrap=_Z16refclock_controlP10sockaddr_uPK12refclockstatPS1_
  -Wl,--wrap=_Z13crypto_configiPKc
  -Wl,--wrap=_Z12crypto_setupv
  -Wl,--wrap=_Z10ctlsettrapP10sockaddr_uP9interfaceii
  -Wl,--wrap=_Z12stats_configiPKc
  -Wl,--wrap=_Z11getauthkeysPKc
  -Wl,--wrap=_Z11set_sys_varPKcmt
  -Wl,--wrap=_Z18intres_getaddrinfoPKcS0_PK8addrinfoPPS1_)
