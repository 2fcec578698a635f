# Stand-ins of the reference-clock framework not built yet: link-time substitutes in
# standins_*.cpp beside this file, checked by the daemon's link like a
# test's seams (tempus_standins). A module that lands removes its
# stand-ins and their lines here in the same change.
list(APPEND TEMPUSD_STANDINS
  _Z13init_refclockv                           # init_refclock()
  _Z14refclock_timerP4peer                     # refclock_timer(peer*)
  _Z15refclock_unpeerP4peer                    # refclock_unpeer(peer*)
  _Z16refclock_newpeerP4peer                   # refclock_newpeer(peer*)
  _Z17refclock_transmitP4peer                  # refclock_transmit(peer*)
  _Z24indicate_refclock_packetP10refclockioP7recvbuf # indicate_refclock_packet(refclockio*, recvbuf*)
  _Z16refclock_controlP10sockaddr_uPK12refclockstatPS1_ # refclock_control(sockaddr_u*, const refclockstat*, refclockstat*)
  )
