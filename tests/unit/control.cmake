# The control server's unit tests send through a capturing seam, find
# associations in a fixture of their own, read a fake kernel and catch the
# protocol statistics lines.
set(CONTROL_CAPTURE_LINK
  -Wl,--wrap=_Z7sendpktP10sockaddr_uP9interfaceiP3pkti
  -Wl,--wrap=_Z15findpeerbyassoct
  -Wl,--wrap=_Z20sysclock_ntp_adjtimeP5timex
  -Wl,--wrap=_Z18record_proto_statsPc)
set(UNIT_control_LIBS ${CONTROL_CAPTURE_LINK})
set(UNIT_control_vars_LIBS ${CONTROL_CAPTURE_LINK})
set(UNIT_control_lists_LIBS ${CONTROL_CAPTURE_LINK})
