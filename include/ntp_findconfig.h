// The hook that turns a configuration file name into the name opened.
#ifndef NTP_FINDCONFIG_H
#define NTP_FINDCONFIG_H

// The name to open for the configuration or include file base; on this
// platform base itself, unchanged (a relative name stays relative to the
// working directory at the time it is opened).
const char *FindConfig(const char *base);

#endif
