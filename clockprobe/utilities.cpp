// Text forms and debug dumps of clockprobe.
#include "utilities.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib_strbuf.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"

// Turns packets, time stamps and addresses into text for log lines and debug dumps. Results come
// back in two ways that must not be mixed up: some are allocated for the caller to free, while
// hostnameaddr lends a buffer from a ring that later calls reuse.
void pkt_output(const void *data, int len, FILE *output)
{
    const u_char *pkt = static_cast<const u_char *>(data);
    for (int a = 0; a < 80; a++)
        std::fputc('-', output);
    std::fputc('\n', output);
    for (int a = 0; a < len; a++) {
        if (a > 0 && a % 8 == 0)
            std::fputc('\n', output);
        std::fprintf(output, "%d: %x \t", a, pkt[a]);
    }
    std::fputc('\n', output);
    for (int a = 0; a < 80; a++)
        std::fputc('-', output);
    std::fputc('\n', output);
}

void l_fp_output(const l_fp *ts, FILE *output) { std::fprintf(output, "%s\n", prettydate(ts)); }

char *tv_to_str(const struct timeval *tv)
{
    constexpr size_t bufsize = 48;
    char *buf = static_cast<char *>(emalloc(bufsize));
    const time_t gmt_time = tv->tv_sec;
    struct tm p_tm_local;
    struct tm p_tm_gmt;
    // A time that can't be broken down into calendar fields is printed as plain seconds and
    // microseconds instead.
    if (localtime_r(&gmt_time, &p_tm_local) == nullptr ||
        gmtime_r(&gmt_time, &p_tm_gmt) == nullptr) {
        std::snprintf(buf, bufsize, "%lld.%.6ld", static_cast<long long>(gmt_time),
                      static_cast<long>(tv->tv_usec));
        return buf;
    }
    // The UTC fields read back as local time, minus the moment: the sign is
    // that of UTC minus local time, so a zone east of UTC prints negative.
    p_tm_gmt.tm_isdst = -1;
    // At five and a half hours east of UTC the difference is -19800 seconds, or -330 minutes.
    // Division truncates towards zero, giving -5 hours and -30 minutes; the minutes lose their
    // sign below, so the text reads (-0530).
    const time_t local_time = mktime(&p_tm_gmt);
    const long time_diff = static_cast<long>(local_time - gmt_time);
    const long tz_minutes = time_diff / 60;
    const long tz_hours = tz_minutes / 60;
    long tz_rest = tz_minutes - 60 * tz_hours;
    if (tz_rest < 0)
        tz_rest = -tz_rest;
    char text[128];
    std::snprintf(text, sizeof text, "%d-%.2d-%.2d %.2d:%.2d:%.2d.%.6d (%+03d%02d)",
                  p_tm_local.tm_year + 1900, p_tm_local.tm_mon + 1, p_tm_local.tm_mday,
                  p_tm_local.tm_hour, p_tm_local.tm_min, p_tm_local.tm_sec,
                  static_cast<int>(tv->tv_usec), static_cast<int>(tz_hours),
                  static_cast<int>(tz_rest));
    // At most 47 characters are kept, leaving room for the terminator in the 48 allocated.
    std::snprintf(buf, bufsize, "%.47s", text);
    return buf;
}

const char *hostnameaddr(const char *name, const sockaddr_u *addr)
{
    const char *addrtxt = socktoa(addr);
    char *buf;
    LIB_GETBUF(buf);
    int cnt;
    if (std::strcmp(name, addrtxt) != 0)
        cnt = std::snprintf(buf, LIB_BUFLENGTH, "%s %s", name, addrtxt);
    else
        cnt = std::snprintf(buf, LIB_BUFLENGTH, "%s", addrtxt);
    // snprintf returns the length it wanted without the terminator, so equality with the buffer
    // size already means the text was cut.
    if (cnt < 0 || cnt >= LIB_BUFLENGTH)
        std::snprintf(buf, LIB_BUFLENGTH, "hostnameaddr ERROR have %d (%d needed)", LIB_BUFLENGTH,
                      cnt + 1);
    return buf;
}

char *ss_to_str(const sockaddr_u *saddr) { return estrdup(socktoa(saddr)); }

char *addrinfo_to_str(const struct addrinfo *ai)
{
    sockaddr_u s{};
    size_t len = ai->ai_addrlen;
    // Bounds the copy to the union; a shorter address leaves the rest zero.
    if (len > sizeof s)
        len = sizeof s;
    std::memcpy(&s, ai->ai_addr, len);
    return ss_to_str(&s);
}
