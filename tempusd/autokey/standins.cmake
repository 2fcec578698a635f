# Stand-ins of the Autokey modules not built yet: link-time substitutes in
# standins_*.cpp beside this file, checked by the daemon's link like a
# test's seams (tempus_standins). A module that lands removes its
# stand-ins and their lines here in the same change.
list(APPEND TEMPUSD_STANDINS
  _Z12cert_installP5extenP4peer                # cert_install(exten*, peer*)
  _Z9cert_hikeP4peerP9cert_info                # cert_hike(peer*, cert_info*)
  _Z9cert_signP5extenP5value                   # cert_sign(exten*, value*)
  _Z12crypto_identP4peer                       # crypto_ident(peer*)
  _Z12crypto_aliceP4peerP5value                # crypto_alice(peer*, value*)
  _Z13crypto_alice2P4peerP5value               # crypto_alice2(peer*, value*)
  _Z13crypto_alice3P4peerP5value               # crypto_alice3(peer*, value*)
  _Z10crypto_bobP5extenP5value                 # crypto_bob(exten*, value*)
  _Z11crypto_bob2P5extenP5value                # crypto_bob2(exten*, value*)
  _Z11crypto_bob3P5extenP5value                # crypto_bob3(exten*, value*)
  _Z10crypto_iffP5extenP4peer                  # crypto_iff(exten*, peer*)
  _Z9crypto_gqP5extenP4peer                    # crypto_gq(exten*, peer*)
  _Z9crypto_mvP5extenP4peer                    # crypto_mv(exten*, peer*)
  _Z17crypto_sign_valueP5value                 # crypto_sign_value(value*)
  _Z10value_freeP5value                        # value_free(value*)
  )
