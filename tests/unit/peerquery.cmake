# The query program's modules for its unit tests.
set(UNIT_peerquery_LIBS peerquery_core)
