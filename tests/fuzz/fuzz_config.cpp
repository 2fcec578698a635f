// Fuzz target over the configuration scanner, grammar and writer: any
// input, taken as run-time configuration text, is scanned, parsed into a
// tree, written back and freed.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ntp_config.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"

namespace {
FILE *sink;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every message of the parse goes nowhere.
    change_logfile("/dev/null", 0);
    sink = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As the control server does: the text, a newline when it lacks one,
    // and a zero byte must fit the buffer.
    const size_t room = sizeof(remote_config.buffer) - 2;
    const size_t len = size < room ? size : room;
    std::memset(&remote_config, 0, sizeof(remote_config));
    std::memcpy(remote_config.buffer, data, len);
    if (len > 0 && remote_config.buffer[len - 1] != '\n') {
        remote_config.buffer[len] = '\n';
    }

    init_syntax_tree(&cfgt);
    lex_init_remote("remote config from 127.0.0.1");
    yyparse();
    lex_drain_stack();
    input_from_file = 1;
    ip_file = nullptr;

    dump_config_tree(&cfgt, sink, 1);
    free_config_tree(&cfgt);
    return 0;
}
