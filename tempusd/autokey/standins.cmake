# Stand-ins of the Autokey modules not built yet: link-time substitutes in
# standins_*.cpp beside this file, checked by the daemon's link like a
# test's seams (tempus_standins). A module that lands removes its
# stand-ins and their lines here in the same change.
list(APPEND TEMPUSD_STANDINS
  _Z10value_freeP5value                        # value_free(value*)
  _Z11crypto_argsP4peerjtPc                    # crypto_args(peer*, u_int, u_short, char*)
  _Z11crypto_xmitP4peerP3pktP7recvbufiP5extenj # crypto_xmit(peer*, pkt*, recvbuf*, int, exten*, u_int)
  _Z11session_keyP10sockaddr_uS0_jjm           # session_key(sockaddr_u*, sockaddr_u*, u_int, u_int, u_long)
  _Z12crypto_identP4peer                       # crypto_ident(peer*)
  _Z12make_keylistP4peerP9interface            # make_keylist(peer*, interface*)
  _Z13crypto_updatev                           # crypto_update()
  _Z12crypto_setupv                            # crypto_setup()
  _Z13crypto_configiPKc                        # crypto_config(int, const char*)
  _Z11crypto_recvP4peerP7recvbuf               # crypto_recv(peer*, recvbuf*)
  )
