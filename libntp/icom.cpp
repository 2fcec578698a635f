// The CI-V control line of an ICOM receiver. The line is only written: the
// receiver's echo and answers are never read, so a radio that takes the
// bytes and does not tune goes unnoticed.
#include "icom.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace {

constexpr u_char kPreamble = 0xfe;
constexpr u_char kController = 0xe0;
constexpr u_char kSetFrequency = 0x05;
constexpr u_char kEnd = 0xfd;

bool speed_code(int speed, speed_t *code)
{
    switch (speed) {
    case 1200: *code = B1200; return true;
    case 2400: *code = B2400; return true;
    case 4800: *code = B4800; return true;
    case 9600: *code = B9600; return true;
    case 19200: *code = B19200; return true;
    default: return false;
    }
}

}  // namespace

int icom_init(const char *device, int speed, int)
{
    speed_t code;
    if (!speed_code(speed, &code)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios ttyb {};
    int err = 0;
    if (tcgetattr(fd, &ttyb) < 0) {
        err = errno;
    } else {
        ttyb.c_iflag = 0;
        ttyb.c_oflag = 0;
        ttyb.c_lflag = 0;
        ttyb.c_cflag = CS8 | CLOCAL;  // no CREAD: the line is only written
        ttyb.c_cc[VMIN] = 0;
        ttyb.c_cc[VTIME] = 5;
        cfsetispeed(&ttyb, code);
        cfsetospeed(&ttyb, code);
        if (tcsetattr(fd, TCSANOW, &ttyb) < 0)
            err = errno;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int doublefreq(double freq, u_char *x, int len)
{
    // The frequency as " %10.0f" would print it; anything longer than the
    // bytes can hold, negative or not a number is refused before use.
    if (len < 1 || !(freq >= 0.0) || freq >= std::pow(10.0, 2.0 * len) - 0.5)
        return -1;
    char s[64];
    const int slen = std::snprintf(s, sizeof s, " %10.0f", freq);
    if (slen <= 0 || slen >= static_cast<int>(sizeof s))
        return -1;
    auto nibble = [](char c) { return c == ' ' ? 0 : (c - '0') & 0xf; };
    int j = 0;
    for (int i = slen - 1; i > 0 && j < len && s[i] != ' '; i -= 2)
        x[j++] = static_cast<u_char>(nibble(s[i]) | nibble(s[i - 1]) << 4);
    while (j < len)
        x[j++] = 0;
    x[j++] = kEnd;
    return j;
}

int icom_frame(int ident, double freq, u_char frame[ICOM_MAXFRAME])
{
    const int n = ident == 4 ? 4 : 5;
    frame[0] = 0xff;
    frame[1] = kPreamble;
    frame[2] = kPreamble;
    frame[3] = static_cast<u_char>(ident);
    frame[4] = kController;
    frame[5] = kSetFrequency;
    if (doublefreq(freq * 1e6, frame + 6, n) < 0)
        return -1;
    return n + 7;
}

int icom_freq(int fd, int ident, double freq)
{
    u_char frame[ICOM_MAXFRAME];
    const int len = icom_frame(ident, freq, frame);
    if (len < 0)
        return 1;
    const ssize_t rc = write(fd, frame, static_cast<size_t>(len));
    return rc == len ? 0 : 1;
}
