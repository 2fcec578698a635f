// The single-letter option scanner of the programs that do without the
// option library.
#ifndef NTP_GETOPT_H
#define NTP_GETOPT_H

extern int ntp_optind;    // next element of argv; set to 0 to rescan
extern char *ntp_optarg;  // argument of the option just returned, or null
extern int ntp_optopt;    // the option character just read
extern int ntp_opterr;    // report errors on standard error (1 at start)

// The next option character, '?' on an error, or -1 when the options end.
// In optstring a letter followed by ':' takes an argument.
int ntp_getopt(int argc, char *argv[], const char *optstring);
// Prints "<program><mess><ch>" on standard error when ntp_opterr is set;
// returns '?'.
int badopt(const char *mess, int ch);

#endif
