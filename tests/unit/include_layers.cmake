# The layering of the includes: nothing outside the daemon includes one of
# its headers (a script, as the check reads sources rather than runs code).
tempus_pytest(${CMAKE_CURRENT_LIST_DIR}/include_layers.py)
