# The shell's state comes before the daemon's modules, some of which
# define globals of the same names.
set(UNIT_peerquery_commands_LIBS peerquery_core ntp_shell)
