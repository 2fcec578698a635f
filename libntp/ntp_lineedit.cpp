// Console line input.
#include "ntp_lineedit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_malloc.h"

namespace {

char *lineedit_prompt = nullptr;
int ntp_readline_initted = 0;

constexpr int LINE_BUFSIZE = 512;

} // namespace

int ntp_readline_init(const char *prompt) {
    if (prompt != nullptr) {
        std::free(lineedit_prompt);
        lineedit_prompt = estrdup(prompt);
    }
    ntp_readline_initted = 1;
    return 1;
}

void ntp_readline_uninit(void) {
    std::free(lineedit_prompt);
    lineedit_prompt = nullptr;
    ntp_readline_initted = 0;
}

char *ntp_readline(int *pcount) {
    if (!ntp_readline_initted)
        return nullptr;

    *pcount = 0;
    if (lineedit_prompt != nullptr) {
        std::fputs(lineedit_prompt, stderr);
        std::fflush(stderr);
    }

    char line_buf[LINE_BUFSIZE];
    if (std::fgets(line_buf, sizeof(line_buf), stdin) == nullptr) {
        std::fputs("\n", stderr);
        return nullptr;
    }
    *pcount = static_cast<int>(std::strlen(line_buf));
    return estrdup(line_buf);
}
