# The layering of the daemon's folders: the network I/O module includes
# nothing of the control servers' (a script, as the check reads sources
# rather than runs code).
tempus_pytest(${CMAKE_CURRENT_LIST_DIR}/daemon_layers.py)
