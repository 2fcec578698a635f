// wwv_gen: writes a generated WWV/WWVH broadcast (wwv_signal.h) to
// standard output as 8000-Hz mu-law, or with --linear as the samples
// before encoding (16-bit little-endian, G.711's 14-bit scale times 4).
//   wwv_gen --seconds N [--start YYYY-DDD-HH:MM:SS.s] [--wwvh]
//           [--second-station] [--noise RMS] [--ppm X] [--leap]
//           [--dst 0..3] [--dut1 -7..7] [--level X] [--seed N] [--linear]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wwv_signal.h"

namespace {

// Turns command-line options into a wwvgen::options, checks their ranges, then draws samples one
// by one from a single generator and writes them in blocks. Parsing must be finished before the
// generator is built, since it copies the options and lays out the first minute at once. Exit code
// 2 means bad arguments, 1 a failed write.
int usage()
{
    std::fprintf(stderr,
                 "usage: wwv_gen --seconds N [--start YYYY-DDD-HH:MM:SS.s] [--wwvh] "
                 "[--second-station] [--noise RMS] [--ppm X] [--leap] [--dst 0..3] "
                 "[--dut1 -7..7] [--level X] [--seed N] [--linear]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    wwvgen::options o;
    // Negative marks the option as not given, which the range check rejects; --seconds 0 is
    // accepted and writes nothing.
    double seconds = -1;
    bool linear = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Takes the next argument as the value and moves i past it, whatever it looks like: after
        // --noise, the text --ppm would be read as the number 0.
        auto need = [&]() {
            if (v == nullptr)
                std::exit(usage());
            i++;
            return v;
        };
        if (a == "--seconds") {
            seconds = std::atof(need());
        } else if (a == "--start") {
            double sec = 0;
            // For 2026-100-12:05:30.5 this stores year 2026, day 100, 12:05 and 30.5 s; fewer than
            // five converted fields is an error.
            if (std::sscanf(need(), "%d-%d-%d:%d:%lf", &o.year, &o.yday, &o.hour, &o.minute,
                            &sec) != 5)
                return usage();
            o.start_second = sec;
        } else if (a == "--wwvh") {
            o.wwvh = true;
        } else if (a == "--second-station") {
            o.second_station = true;
        } else if (a == "--noise") {
            o.noise = std::atof(need());
        } else if (a == "--ppm") {
            o.ppm = std::atof(need());
        } else if (a == "--leap") {
            o.leap_warning = true;
        } else if (a == "--dst") {
            // Keeps the low two bits, so 5 becomes 1, whereas an out-of-range --dut1 is refused
            // below.
            o.dst = std::atoi(need()) & 3;
        } else if (a == "--dut1") {
            o.dut1 = std::atoi(need());
        } else if (a == "--level") {
            o.level = std::atof(need());
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(std::strtoul(need(), nullptr, 10));
        } else if (a == "--linear") {
            linear = true;
        } else {
            return usage();
        }
    }
    if (seconds < 0 || o.yday < 1 || o.yday > 366 || o.hour < 0 || o.hour > 23 || o.minute < 0 ||
        o.minute > 59 || o.start_second < 0 || o.start_second >= 60 || o.dut1 < -7 || o.dut1 > 7)
        return usage();

    wwvgen::signal gen(o);
    const long n = static_cast<long>(seconds * 8000);
    std::vector<unsigned char> out;
    out.reserve(8000 * 2);
    for (long i = 0; i < n; i++) {
        const double x = gen.next();
        if (linear) {
            // Full scale 8159 becomes 32636, which fits 16 bits; a louder sum such as 9000 would
            // give 36000 and is clipped, not wrapped.
            double y = x * 4;
            if (y > 32767)
                y = 32767;
            if (y < -32768)
                y = -32768;
            const int s = static_cast<int>(y);
            // Low byte first, whatever the host's byte order: -2 is written as fe ff.
            out.push_back(static_cast<unsigned char>(s & 0xff));
            out.push_back(static_cast<unsigned char>((s >> 8) & 0xff));
        } else {
            out.push_back(wwvgen::signal::encode(x));
        }
        // A block is two seconds of mu-law or one of linear; the second test writes out the
        // shorter rest after the last sample.
        if (out.size() >= 16000 || i + 1 == n) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return 1;
            out.clear();
        }
    }
    // Buffered data may fail to reach the output only now, so the flush decides the exit code.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
