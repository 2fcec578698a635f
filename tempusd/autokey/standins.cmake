# Stand-ins of the Autokey modules not built yet: link-time substitutes in
# standins_*.cpp beside this file, checked by the daemon's link like a
# test's seams (tempus_standins). A module that lands removes its
# stand-ins and their lines here in the same change.
list(APPEND TEMPUSD_STANDINS
  _Z12cert_installP5extenP4peer                # cert_install(exten*, peer*)
  _Z9cert_hikeP4peerP9cert_info                # cert_hike(peer*, cert_info*)
  _Z9cert_signP5extenP5value                   # cert_sign(exten*, value*)
  _Z12crypto_identP4peer                       # crypto_ident(peer*)
  )
