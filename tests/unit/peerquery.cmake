# The query program's modules for its unit tests.
# The shell's state comes before the daemon's modules, some of which
# define globals of the same names.
set(UNIT_peerquery_LIBS peerquery_core ntp_shell)
