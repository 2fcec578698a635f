# Stand-ins of the mode 6 and mode 7 servers not built yet: link-time substitutes in
# standins_*.cpp beside this file, checked by the daemon's link like a
# test's seams (tempus_standins). A module that lands removes its
# stand-ins and their lines here in the same change.
list(APPEND TEMPUSD_STANDINS
  _Z11set_sys_varPKcmt                         # set_sys_var(const char*, u_long, u_short)
  _Z12init_controlv                            # init_control()
  _Z12report_eventiP4peerPKc                   # report_event(int, peer*, const char*)
  _Z13mprintf_eventiP4peerPKcz                 # mprintf_event(int, peer*, const char*, ...)
  _Z10ctlsettrapP10sockaddr_uP9interfaceii     # ctlsettrap(sockaddr_u*, interface*, int, int)
  _Z13ctl_clr_statsv                           # ctl_clr_stats()
  _Z15process_controlP7recvbufi                # process_control(recvbuf*, int)
  _Z12init_requestv                            # init_request()
  _Z16reset_auth_statsv                        # reset_auth_stats()
  _Z15process_privateP7recvbufi                # process_private(recvbuf*, int)
  )
