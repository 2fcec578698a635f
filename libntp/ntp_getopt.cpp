// The single-letter option scanner.
#include "ntp_getopt.h"

#include <cstdio>
#include <cstring>

// Index of the next argv element to examine. Setting it to 0 makes the next call forget a
// half-read letter group and start again at element 1.
int ntp_optind = 0;
char *ntp_optarg = nullptr;
int ntp_optopt = 0;
int ntp_opterr = 1;

namespace {

const char *prog = "";
// Position inside the group of option letters being scanned; null or at
// its end when no group is open.
const char *scan = nullptr;

}  // namespace

int badopt(const char *mess, int ch)
{
    if (ntp_opterr != 0) {
        std::fputs(prog, stderr);
        std::fputs(mess, stderr);
        std::putc(ch, stderr);
        std::putc('\n', stderr);
    }
    return '?';
}

int ntp_getopt(int argc, char *argv[], const char *optstring)
{
    prog = argv[0] != nullptr ? argv[0] : "";
    ntp_optarg = nullptr;

    if (ntp_optind == 0) {
        scan = nullptr;
        ntp_optind = 1;
    }

    if (scan == nullptr || *scan == '\0') {
        if (ntp_optind >= argc)
            return -1;
        const char *elem = argv[ntp_optind];
        if (elem == nullptr || elem[0] != '-' || elem[1] == '\0')
            return -1;
        if (std::strcmp(elem, "--") == 0) {
            ntp_optind++;
            return -1;
        }
        scan = elem + 1;
        ntp_optind++;
    }

    const int c = static_cast<unsigned char>(*scan++);
    ntp_optopt = c;
    const char *place = std::strchr(optstring, c);
    // A colon in optstring marks an option that takes an argument, so finding one there must not
    // make "-:" a valid option.
    if (place == nullptr || c == ':' || c == '?')
        return badopt(": unknown option -", c);

    if (place[1] != ':')
        return c;

    // With "f:" in optstring, "-fname" gives "name" from the same element, and "-f name" takes the
    // whole next element and steps past it. Clearing scan keeps the argument from being read as
    // further letters.
    if (*scan != '\0') {
        ntp_optarg = const_cast<char *>(scan);
        scan = nullptr;
    } else if (ntp_optind < argc) {
        ntp_optarg = argv[ntp_optind++];
    } else {
        return badopt(": option requires argument -", c);
    }
    return c;
}
