// Console line input.
#include "ntp_lineedit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_malloc.h"

namespace {

char *lineedit_prompt = nullptr;
int ntp_readline_initted = 0;

constexpr int LINE_BUFSIZE = 512;

}  // namespace

int ntp_readline_init(const char *prompt)
{
    if (prompt != nullptr) {
        std::free(lineedit_prompt);
        lineedit_prompt = estrdup(prompt);
    }
    ntp_readline_initted = 1;
    return 1;
}

void ntp_readline_uninit(void)
{
    std::free(lineedit_prompt);
    lineedit_prompt = nullptr;
    ntp_readline_initted = 0;
}

char *ntp_readline(int *pcount)
{
    if (!ntp_readline_initted)
        return nullptr;

    *pcount = 0;
    char line_buf[LINE_BUFSIZE];
    for (;;) {
        if (lineedit_prompt != nullptr) {
            std::fputs(lineedit_prompt, stderr);
            std::fflush(stderr);
        }
        errno = 0;
        if (std::fgets(line_buf, sizeof(line_buf), stdin) != nullptr)
            break;
        // A read interrupted by a signal (Ctrl-C at the prompt) is no end
        // of input: the line is given up and the prompt shown again.
        if (std::ferror(stdin) && errno == EINTR) {
            std::clearerr(stdin);
            continue;
        }
        std::fputs("\n", stderr);
        return nullptr;
    }
    *pcount = static_cast<int>(std::strlen(line_buf));
    return estrdup(line_buf);
}
