# The control server's unit tests send through a capturing seam, find
# associations in a fixture of their own, read a fake kernel and catch the
# protocol statistics lines (CONTROL_CAPTURE_SEAMS).
set(UNIT_control_SEAMS ${CONTROL_CAPTURE_SEAMS})
set(UNIT_control_vars_SEAMS ${CONTROL_CAPTURE_SEAMS})
set(UNIT_control_lists_SEAMS ${CONTROL_CAPTURE_SEAMS})
