// Reading a password on the controlling terminal without echo.
#include "ntp_keys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

// Longer than any secret the store takes, so that an overlong answer stays
// overlong (and is refused) instead of being cut to a wrong key.
constexpr size_t kPasswordBuffer = 8192;

char typed[kPasswordBuffer];
bool wipe_registered = false;
const volatile sig_atomic_t *abort_flag = nullptr;

class Tty {
public:
    Tty() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    Tty(const Tty &) = delete;
    Tty &operator=(const Tty &) = delete;
    ~Tty()
    {
        if (echo_off_)
            restore();
        if (fd_ >= 0)
            close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }
    bool aborted() const { return aborted_; }

    void write_text(const char *text)
    {
        size_t left = std::strlen(text);
        while (left > 0) {
            const ssize_t n = write(fd_, text, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Turns echo off; false when the device is no terminal.
    bool echo_off()
    {
        if (tcgetattr(fd_, &saved_) != 0)
            return false;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
            return false;
        echo_off_ = true;
        return true;
    }

    // One line into buf (without its newline), the excess discarded.
    void read_line(char *buf, size_t size)
    {
        size_t used = 0;
        for (;;) {
            char c;
            const ssize_t n = read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) {
                // An interrupt that abandons the caller's command ends the
                // answer (nothing of it kept); the guard restores echo.
                if (abort_flag != nullptr && *abort_flag != 0) {
                    used = 0;
                    aborted_ = true;
                    break;
                }
                continue;
            }
            if (n <= 0 || c == '\n' || c == '\r')
                break;
            if (used + 1 < size)
                buf[used++] = c;
            c = '\0';
        }
        buf[used] = '\0';
    }

private:
    void restore()
    {
        while (tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {}
        echo_off_ = false;
    }

    int fd_;
    bool echo_off_ = false;
    bool aborted_ = false;
    struct termios saved_ {};
};

}  // namespace

char *getpass_keytype(int keytype)
{
    if (!wipe_registered) {
        std::atexit(getpass_wipe);
        wipe_registered = true;
    }
    getpass_wipe();

    char prompt[80];
    std::snprintf(prompt, sizeof prompt, "%.64s Password: ", keytype_name(keytype));

    // Echo goes off before the prompt shows, so nothing typed in answer
    // to it can be echoed or flushed away.
    Tty tty;
    if (!tty.is_open() || !tty.echo_off())
        return typed;
    tty.write_text(prompt);
    tty.read_line(typed, sizeof typed);
    // The newline the operator typed was not echoed (after an interrupt
    // its handler has written one).
    if (!tty.aborted())
        tty.write_text("\n");
    return typed;
}

void getpass_abort_flag(const volatile sig_atomic_t *flag) { abort_flag = flag; }

void getpass_wipe(void) { OPENSSL_cleanse(typed, sizeof typed); }

int getpass_is_typed(const void *text) { return text == static_cast<const void *>(typed); }
