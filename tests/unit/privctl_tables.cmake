# The shell's state comes before the daemon's modules, some of which
# define globals of the same names.
set(UNIT_privctl_tables_LIBS privctl_lib ntp_shell)
