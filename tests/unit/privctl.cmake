set(UNIT_privctl_LIBS privctl_lib)
