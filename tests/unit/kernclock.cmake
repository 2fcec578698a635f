# The texts of kernclock's report.
set(UNIT_kernclock_LIBS kernclock_text)
