// Autokey's statistics lines, caught instead of written, for the Autokey
// tests: a test whose seams are CRYPTO_SEAMS (tests/support/seams.cmake)
// includes this in exactly one of its sources and reads stats_lines.
#ifndef TESTS_SUPPORT_CRYPTO_STATS_CAPTURE_H
#define TESTS_SUPPORT_CRYPTO_STATS_CAPTURE_H

#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_util.h"
#include "seam.h"

namespace {
std::vector<std::string> stats_lines;
}  // namespace

extern "C" void TEMPUS_WRAP(record_crypto_stats)(sockaddr_u *, const char *text)
{
    stats_lines.emplace_back(text);
}
TEMPUS_SEAM_OF(record_crypto_stats);

#endif
