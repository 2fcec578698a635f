// The Oncore clock's own files: the configuration file read at start (the
// antenna position, cable delay, PPS offset, start mode and overrides) and
// the monitoring file, a fixed layout of one record per message into which
// every frame received is mirrored, read back at the next start for the
// almanac, the position and the time.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ntp_malloc.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "refclock_oncore.h"

namespace {

// Folds the string in place and returns the same pointer. The cast to u_char is needed because
// toupper is undefined for a negative char other than EOF, which a byte above 127 can be.
char *upcase(char *s)
{
    for (char *p = s; *p; p++)
        *p = static_cast<char>(std::toupper(static_cast<u_char>(*p)));
    return s;
}

// Only the prefix is compared, so a longer spelling matches too: LATITUDE counts as LAT, and LONG
// as LON.
bool starts(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A whole decimal number, or false (the setting then stays as it was).
bool whole_number(const char *s, int *out)
{
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // end still at s means there were no digits. The bound of one million either way makes the
    // later cast to int lossless.
    if (end == s || errno != 0 || v < -1000000 || v > 1000000)
        return false;
    // Blanks may follow the number but nothing else: "12 " gives 12, while "12x" is refused and
    // *out is left alone.
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0')
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Degrees, minutes, seconds to milliarcseconds; the sign is the degrees'.
double dms(const char *value)
{
    // Fields missing from the text keep their zero, so "42 30" reads as 42 degrees, 30 minutes, 0
    // seconds.
    double d = 0, m = 0, s = 0;
    std::sscanf(value, "%lf %lf %lf", &d, &m, &s);
    double sign = 1;
    if (d < 0) {
        sign = -1;
        d = -d;
    }
    // Works on magnitudes and puts the sign on last, so minutes and seconds add to the size of a
    // southern or western angle. "-71 30 0" gives (71 * 60 + 30) * 60 = 257400 seconds, hence
    // -257400000.
    return sign * 1000.0 * ((d * 60 + std::fabs(m)) * 60 + std::fabs(s));
}

// A time with an optional unit letter, in nanoseconds.
double nanoseconds(const char *value)
{
    double f = 0;
    char units[2] = {0, 0};
    // %1s skips blanks and takes one character, so "50 NS", "50NS" and "50 N" read alike. With no
    // unit, units[0] stays zero and the value counts as seconds.
    std::sscanf(value, "%lf %1s", &f, units);
    // Only capitals are tested, so the caller must upcase the value first. "0.05 US" gives 50.
    switch (units[0]) {
    case 'N': break;
    case 'U': f *= 1000.0; break;
    case 'M': f *= 1000000.0; break;
    default: f *= 1000000000.0; break;
    }
    // A negative time, or one beyond a second, comes back as 0, and the caller then stores that 0.
    if (f < 0 || f > 1.e9)
        f = 0;
    return f;
}

}  // namespace

// Reads line by line into the record and settles the start mode only after the last line, because
// MODE may come before the position it depends on. A repeated setting overrides the earlier one;
// an unknown keyword is passed over without a message. The caller keeps ownership of fp.
void oncore_parse_config(struct instance *instance, std::FILE *fp, const char *name)
{
    int mode = 0;
    // Each is set by its own keyword; the position counts as given only when all three are
    // present.
    bool lat_flg = false, long_flg = false, ht_flg = false;
    char line[100];
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        // A line too long for the buffer is refused whole.
        if (std::strchr(line, '\n') == nullptr && !std::feof(fp)) {
            // The rest of the long line is drained here, or the next fgets would take its tail for
            // a new setting. c is an int so that EOF stays distinct from a byte of 255.
            int c;
            while ((c = std::fgetc(fp)) != EOF && c != '\n')
                ;
            oncore_log_f(instance, LOG_WARNING, "ONCORE: over-long line in %s, ignored", name);
            continue;
        }
        // The comment is cut before trimming, so blanks ahead of the # go too. It also means that
        // no value, a file name included, can contain a #.
        char *cp = std::strchr(line, '#');
        if (cp != nullptr)
            *cp = '\0';
        // Removes the newline as well as trailing blanks, so the value ends in its last visible
        // character.
        size_t n = std::strlen(line);
        while (n > 0 && std::isspace(static_cast<u_char>(line[n - 1])))
            line[--n] = '\0';
        char *kw = line;
        while (*kw && std::isspace(static_cast<u_char>(*kw)))
            kw++;
        if (*kw == '\0')
            continue;
        char *ca = kw;
        while (*ca && !std::isspace(static_cast<u_char>(*ca)) && *ca != '=')
            ca++;
        // Blanks and equal signs are skipped in any mix, so "LAT 42", "LAT=42" and "LAT = 42" are
        // the same. The keyword is terminated only after this scan, since a terminator written
        // earlier would stop the scan at once. Without a value this points to an empty string.
        char *value = ca;
        while (*value && (std::isspace(static_cast<u_char>(*value)) || *value == '='))
            value++;
        *ca = '\0';
        upcase(kw);

        // Handled before the value is upcased, because file names are case sensitive.
        if (starts(kw, "STATUS") || starts(kw, "SHMEM")) {
            // The record owns this string. Freeing the previous one keeps a second STATUS or SHMEM
            // line from leaking it, and free accepts null for the first.
            std::free(instance->shmem_fname);
            instance->shmem_fname = estrdup(value);
            continue;
        }
        upcase(value);
        if (starts(kw, "LAT")) {
            instance->ss_lat = dms(value);
            lat_flg = true;
        } else if (starts(kw, "LON")) {
            instance->ss_long = dms(value);
            long_flg = true;
        } else if (starts(kw, "HT")) {
            double f = 0;
            char units[2] = {0, 0};
            std::sscanf(value, "%lf %1s", &f, units);
            // Heights are metres unless the unit begins with F. 100 FT becomes 30.48 m and is
            // stored as 3048, since ss_ht is in centimetres.
            if (units[0] == 'F')
                f = 0.3048 * f;
            instance->ss_ht = 100 * f;
            ht_flg = true;
        } else if (starts(kw, "DELAY")) {
            const double f = nanoseconds(value);
            // A delay must stay under a millisecond; a larger one is logged and the earlier
            // setting kept.
            if (f > 999999)
                oncore_log_f(instance, LOG_WARNING, "PPS Cable delay of %fns out of Range, ignored",
                             f);
            else
                instance->delay = static_cast<u_long>(f);
        } else if (starts(kw, "OFFSET")) {
            const double f = nanoseconds(value);
            if (f > 999999999)
                oncore_log_f(instance, LOG_WARNING, "PPS Offset of %fns out of Range, ignored", f);
            else
                instance->offset = static_cast<long>(f);
        } else if (starts(kw, "MODE")) {
            int v = 0;
            // A number outside 0 to 4 becomes 4, the same mode as when no configuration file is
            // found. Text that is no number leaves the mode unchanged.
            if (whole_number(value, &v))
                mode = (v < 0 || v > 4) ? 4 : v;
        } else if (starts(kw, "ASSERT")) {
            instance->assert = 1;
        } else if (starts(kw, "CLEAR")) {
            instance->assert = 0;
        } else if (starts(kw, "HARDPPS")) {
            instance->hardpps = 1;
        } else if (starts(kw, "POSN2D")) {
            // Chooses which kind of fix oncore_shmem_get_3D asks for.
            instance->shmem_Posn = 2;
        } else if (starts(kw, "POSN3D")) {
            instance->shmem_Posn = 3;
        } else if (starts(kw, "CHAN")) {
            int v = 0;
            // Other counts are dropped without a message and chan_in keeps its earlier value.
            if (whole_number(value, &v) && (v == 6 || v == 8 || v == 12))
                instance->chan_in = static_cast<s_char>(v);
        } else if (starts(kw, "TRAIM")) {
            // The keyword alone turns this on; only the exact values NO and OFF turn it off.
            instance->traim_in = 1;
            if (std::strcmp(value, "NO") == 0 || std::strcmp(value, "OFF") == 0)
                instance->traim_in = 0;
        } else if (starts(kw, "MASK")) {
            int v = 0;
            // The angle is in degrees, 0 to 89; anything else leaves Ag as it was.
            if (whole_number(value, &v) && v >= 0 && v < 90)
                instance->Ag = static_cast<u_char>(v);
        } else if (starts(kw, "PPSCONTROL")) {
            // The numbers 1 to 3 match the positions of the texts oncore_msg_Gc prints.
            if (std::strcmp(value, "ON") == 0 || std::strcmp(value, "CONTINUOUS") == 0)
                instance->pps_control = 1;
            else if (std::strcmp(value, "SATELLITE") == 0)
                instance->pps_control = 2;
            else if (std::strcmp(value, "TRAIM") == 0)
                instance->pps_control = 3;
            else
                oncore_log_f(instance, LOG_WARNING, "Unknown value \"%s\" for PPSCONTROL, ignored",
                             value);
        }
    }

    // Assumed complete, then withdrawn below. Left at 0, it lets oncore_load_almanac take the
    // position from the monitoring file instead.
    instance->posn_set = 1;
    if (!(lat_flg && long_flg && ht_flg)) {
        oncore_log_f(instance, LOG_WARNING, "ONCORE: incomplete data on %s", name);
        instance->posn_set = 0;
        // Modes 1 and 3 rely on a given position. Without one, each moves to its neighbour 2 or 4,
        // for which oncore_ss_decision starts a survey.
        if (mode == 1 || mode == 3) {
            oncore_log_f(instance, LOG_WARNING,
                         "Input Mode = %d, but no/incomplete position, mode set to %d", mode,
                         mode + 1);
            mode++;
        }
    }
    instance->init_type = static_cast<u_char>(mode);
    oncore_log_f(instance, LOG_INFO, "Input mode = %d", instance->init_type);
}

// Tries up to six names, /etc/ntp before /etc and, within each, the two names carrying the unit
// number before the common one. The first that opens ends the search, even if it turns out not to
// be a regular file.
void oncore_read_config(struct instance *instance)
{
    static const char *const dirs[] = {"/etc/ntp", "/etc"};
    // The last name has no place for the unit; printf formats ignore surplus arguments, so one
    // call serves all three.
    static const char *const names[] = {"%s/ntp.oncore.%d", "%s/ntp.oncore%d", "%s/ntp.oncore"};
    for (const char *dir : dirs) {
        for (const char *fmt : names) {
            char name[64];
            std::snprintf(name, sizeof(name), fmt, dir, instance->unit);
            std::FILE *fp = std::fopen(name, "r");
            if (fp == nullptr)
                continue;
            // A device or a directory in the file's place gives no lines.
            struct stat st {};
            // The check is made on the open stream and not on the name, so it holds for the very
            // file that is read.
            if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode))
                oncore_parse_config(instance, fp, name);
            else
                oncore_log_f(instance, LOG_WARNING, "ONCORE: %s is not a regular file", name);
            std::fclose(fp);
            return;
        }
    }
    // With no file at all, mode 4 makes oncore_ss_decision start a survey.
    instance->init_type = 4;
}

// ---- the monitoring file ----

size_t oncore_shmem_layout(struct instance *instance)
{
    // Byte 0 stays outside the records; both loops that follow the chain start at 1 as well.
    size_t n = 1;
    for (int i = 0; i < ONCORE_NMSG; i++) {
        struct msg_desc &row = oncore_messages[i];
        // Each record is two bytes of length, one counter byte and then the frame.
        const size_t stride = static_cast<size_t>(row.len) + 3;
        // The offsets go into the shared message table, and oncore_shmem_image reads them from
        // there, so the layout must run first. They depend on the row lengths alone and so come
        // out the same for each unit.
        row.shmem = static_cast<int>(n);
        // 34 extra records here and the common one below make 35 for Cb. oncore_msg_Cb steps
        // through them by 36 bytes, which relies on a row length of 33.
        if (std::strcmp(row.flag, "Cb") == 0) {
            instance->shmem_Cb = static_cast<u_int>(n);
            n += 34 * stride;
        } else if (std::strcmp(row.flag, "Ba") == 0) {
            // Ba, Ea and Ha each get four records in a row: three here and one below.
            instance->shmem_Ba = static_cast<u_int>(n);
            n += 3 * stride;
        } else if (std::strcmp(row.flag, "Ea") == 0) {
            instance->shmem_Ea = static_cast<u_int>(n);
            n += 3 * stride;
        } else if (std::strcmp(row.flag, "Ha") == 0) {
            instance->shmem_Ha = static_cast<u_int>(n);
            n += 3 * stride;
        }
        n += stride;
    }
    // The two bytes after the last record stay zero in the image, so a length read there is 0 and
    // marks the end of the chain.
    return n + 2;
}

// Builds blank records from the message table, then copies old frames over them. The image must be
// as long as oncore_shmem_layout returned, or the record writes would run past it.
void oncore_shmem_image(u_char *image, size_t length, const u_char *old, size_t oldlen)
{
    std::memset(image, 0, length);
    for (int i = 0; i < ONCORE_NMSG; i++) {
        const struct msg_desc &row = oncore_messages[i];
        const size_t l = static_cast<size_t>(row.len);
        // These counts must equal the ones in oncore_shmem_layout, or records would overlap or
        // leave gaps that break the chain.
        int copies = 1;
        if (std::strcmp(row.flag, "Cb") == 0)
            copies = 35;
        else if (std::strcmp(row.flag, "Ba") == 0 || std::strcmp(row.flag, "Ea") == 0 ||
                 std::strcmp(row.flag, "Ha") == 0)
            copies = 4;
        for (int k = 0; k < copies; k++) {
            u_char *rec = image + row.shmem + k * (l + 3);
            // The length is stored high byte first: 154 gives 0 and 154, 300 gives 1 and 44.
            rec[0] = static_cast<u_char>(l >> 8);
            rec[1] = static_cast<u_char>(l);
            rec[2] = 0;
            // A blank record already carries its frame's first four bytes, so it can be recognized
            // and matched against an old copy before anything was received.
            rec[3] = '@';
            rec[4] = '@';
            rec[5] = static_cast<u_char>(row.flag[0]);
            rec[6] = static_cast<u_char>(row.flag[1]);
        }
    }
    // A copy of another length comes from another layout or a short read, so none of it is used.
    if (old == nullptr || oldlen != length)
        return;
    // Keep the old frames while both chains agree record by record.
    size_t at = 1;
    // Seven bytes are the record's three and the four identifying bytes compared below.
    while (at + 7 <= length) {
        const size_t l = (static_cast<size_t>(image[at]) << 8) | image[at + 1];
        const size_t ol = (static_cast<size_t>(old[at]) << 8) | old[at + 1];
        // Both lengths must agree and the frame must fit. At the first disagreement the merge
        // stops: records already copied stay, and the rest remain blank.
        if (l == 0 || l != ol || at + 3 + l > length)
            break;
        if (std::memcmp(image + at + 3, old + at + 3, 4) != 0)
            break;
        // Only the frame is copied, so the counters start again from zero.
        std::memcpy(image + at + 3, old + at + 3, l);
        at += l + 3;
    }
}

// Can be called repeatedly, since each half resets what it released. The halves are separate
// because the descriptor may be open without a mapping. shmemfd must hold -1 when nothing is open,
// as 0 is a valid descriptor.
void oncore_close_shmem(struct instance *instance)
{
    if (instance->shmem != nullptr) {
        munmap(instance->shmem, instance->shmem_length);
        instance->shmem = nullptr;
        instance->shmem_length = 0;
    }
    if (instance->shmemfd >= 0) {
        close(instance->shmemfd);
        instance->shmemfd = -1;
    }
}

// Reads the old copy, rewrites the file from a fresh image with the old frames merged in, then
// maps it. Until the end succeeds, shmem is not set, and the functions that use the mapping return
// or skip their work when it is null.
void oncore_init_shmem(struct instance *instance)
{
    const size_t length = oncore_shmem_layout(instance);
    // The old copy is read only when it is a regular file of the layout's
    // own length: nothing else could be merged.
    std::vector<u_char> old;
    // O_NONBLOCK keeps the open from waiting if the name belongs to a FIFO; the type is checked
    // after opening.
    const int rfd = instance->shmem_fname != nullptr
                        ? open(instance->shmem_fname, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)
                        : -1;
    if (rfd >= 0) {
        struct stat st {};
        if (fstat(rfd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == static_cast<off_t>(length)) {
            old.resize(length);
            size_t got = 0;
            // read may return less than asked for, so it is repeated until the buffer is full, the
            // file ends or an error occurs.
            while (got < old.size()) {
                const ssize_t r = read(rfd, old.data() + got, old.size() - got);
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            // Cut to what was really read, so a short read fails the length test in
            // oncore_shmem_image and the old copy is dropped.
            old.resize(got);
        }
        close(rfd);
    } else {
        oncore_log(instance, LOG_WARNING, "ONCORE: Can't open SHMEM file");
    }
    if (instance->shmem_fname == nullptr) {
        oncore_log(instance, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }

    // Root writes here, and the name comes from a file: never through a
    // symbolic link, never into anything but a regular file.
    const int fd =
        open(instance->shmem_fname, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        oncore_log(instance, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }
    // The file is emptied here and not by the open, after its type has been checked and the old
    // contents are in memory.
    if (ftruncate(fd, 0) < 0) {
        close(fd);
        oncore_log(instance, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }
    // From here the record holds the descriptor, so each failure below closes it and sets the
    // field back to -1.
    instance->shmemfd = fd;

    std::vector<u_char> image(length);
    oncore_shmem_image(image.data(), length, old.empty() ? nullptr : old.data(), old.size());

    size_t put = 0;
    // write may also take only part of the data, so it continues from where it stopped.
    while (put < length) {
        const ssize_t w = write(fd, image.data() + put, length - put);
        if (w <= 0)
            break;
        put += static_cast<size_t>(w);
    }
    if (put < length) {
        oncore_log(instance, LOG_ERR, "ONCORE: error writing shmem");
        close(fd);
        instance->shmemfd = -1;
        return;
    }
    // The file already has its full length, which matters because touching mapped pages beyond a
    // file's end raises SIGBUS. MAP_SHARED makes stores into the memory reach the file, where
    // other programs and the next start can read them.
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        instance->shmemfd = -1;
        return;
    }
    instance->shmem = static_cast<u_char *>(map);
    instance->shmem_length = length;
    oncore_log_f(instance, LOG_NOTICE, "SHMEM (size = %ld) is CONFIGURED and available as %s",
                 static_cast<long>(length), instance->shmem_fname);
}

// Files an almanac frame in the slot for its subframe (buf[4]) and page (buf[5]). The buffer must
// hold 33 bytes, as the length argument is not looked at.
void oncore_msg_Cb(struct instance *instance, u_char *buf, size_t)
{
    if (instance->shmem == nullptr)
        return;
    // Subframe 5 uses its page as the slot, 1 to 25. Subframe 4 follows: page 2 goes to 26, 5 to
    // 29, 7 to 30, 10 to 33 and page 25 to 34, the last of the 35 slots.
    int i = 0;
    if (buf[4] == 5 && buf[5] > 0 && buf[5] < 26)
        i = buf[5];
    else if (buf[4] == 4 && buf[5] <= 5)
        i = buf[5] + 24;
    else if (buf[4] == 4 && buf[5] <= 10)
        i = buf[5] + 23;
    else if (buf[4] == 4 && buf[5] == 25)
        i = 34;
    else {
        oncore_log(instance, LOG_NOTICE, "Cb: Response is NO ALMANAC");
        return;
    }
    // 36 is the 33-byte frame and the three bytes before it. Slot 34 starts 1224 bytes after the
    // first.
    u_char *rec = instance->shmem + instance->shmem_Cb + i * 36;
    // Tells a reader of the file that a new frame has arrived, even one with the same contents; it
    // wraps from 255 to 0.
    rec[2]++;
    std::memcpy(rec + 3, buf, 33);
}

namespace {

// Each record of the chain, bounded by the mapping: fn(record, frame, len).
template <typename Fn>
void walk_records(struct instance *instance, Fn fn)
{
    const u_char *base = instance->shmem;
    const size_t length = instance->shmem_length;
    size_t at = 1;
    while (at + 3 <= length) {
        const size_t l = (static_cast<size_t>(base[at]) << 8) | base[at + 1];
        // The length is checked before fn sees the frame, so a damaged one ends the walk instead
        // of leading outside the mapping.
        if (l == 0 || at + 3 + l > length)
            break;
        fn(base + at + 3, l);
        at += l + 3;
    }
}

// The length test comes first and keeps the later reads within the record. The checksum is taken
// over want bytes, so want must be the full frame length.
bool frame_is(const u_char *frame, size_t l, const char *id, int want)
{
    return l >= static_cast<size_t>(want) && frame[0] == '@' && frame[1] == '@' &&
           frame[2] == static_cast<u_char>(id[0]) && frame[3] == static_cast<u_char>(id[1]) &&
           oncore_checksum_ok(frame, want);
}

}  // namespace

// Replays the stored almanac to the receiver, finds a position if the configuration gave none,
// then sends position and time. Without a mapping it returns at once, and none of these is sent.
void oncore_load_almanac(struct instance *instance)
{
    if (instance->shmem == nullptr)
        return;
    walk_records(instance, [&](const u_char *frame, size_t l) {
        // Blank records hold 0 in byte 4, so the subframe test passes over the slots never filled.
        if (frame_is(frame, l, "Cb", 33) && (frame[4] == 4 || frame[4] == 5)) {
            // The whole frame, as stored: write it as it is.
            ssize_t rc = write(instance->ttyfd, frame, 33);
            (void)rc;
        }
    });

    if (!instance->posn_set) {
        oncore_log(instance, LOG_NOTICE, "Loading Posn from SHMEM");
        walk_records(instance, [&](const u_char *frame, size_t l) {
            // The channel count decides which status message the receiver sends, and so which
            // record and frame length can hold its position.
            const bool hit = (instance->chan == 6 && frame_is(frame, l, "Ba", 68)) ||
                             (instance->chan == 8 && frame_is(frame, l, "Ea", 76)) ||
                             (instance->chan == 12 && frame_is(frame, l, "Ha", 154));
            if (!hit)
                return;
            instance->posn_set = 1;
            const long lat = oncore_s32(frame + 15), lon = oncore_s32(frame + 19),
                       ht = oncore_s32(frame + 23);
            // All zeros means no position was stored, and the present values stay. The walk goes
            // on after a hit, so the last good record with a position wins.
            if (lat || lon || ht) {
                instance->ss_lat = static_cast<double>(lat);
                instance->ss_long = static_cast<double>(lon);
                instance->ss_ht = static_cast<double>(ht);
            }
        });
    }
    // Sends whatever ss_lat, ss_long and ss_ht now hold, so it must follow the search above.
    oncore_set_posn(instance);

    // The receiver is given the host's own clock, in UTC.
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    u_char cmd[20];
    const int year = tm.tm_year + 1900;
    if (instance->chan == 12) {
        std::memcpy(cmd, oncore_cmd_Gb, sizeof(oncore_cmd_Gb));
        cmd[2] = static_cast<u_char>(tm.tm_mon + 1);
        cmd[3] = static_cast<u_char>(tm.tm_mday);
        // The year goes out in two bytes, high first: 2024 is 7 and 232.
        cmd[4] = static_cast<u_char>(year >> 8);
        cmd[5] = static_cast<u_char>(year);
        cmd[6] = static_cast<u_char>(tm.tm_hour);
        cmd[7] = static_cast<u_char>(tm.tm_min);
        cmd[8] = static_cast<u_char>(tm.tm_sec);
        // These three bytes are the sign, hours and minutes of the GMT offset, which oncore_msg_Gb
        // prints from bytes 11 to 13 of the reply; zero keeps the time in GMT.
        cmd[9] = cmd[10] = cmd[11] = 0;
        // The length is given explicitly because ONCORE_SEND would take the size of the 20-byte
        // buffer.
        oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Gb));
    } else {
        // Receivers with fewer channels take the date and the time as separate messages.
        ONCORE_SEND(instance, oncore_cmd_Ab);
        std::memcpy(cmd, oncore_cmd_Ac, sizeof(oncore_cmd_Ac));
        cmd[2] = static_cast<u_char>(tm.tm_mon + 1);
        cmd[3] = static_cast<u_char>(tm.tm_mday);
        cmd[4] = static_cast<u_char>(year >> 8);
        cmd[5] = static_cast<u_char>(year);
        oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Ac));
        std::memcpy(cmd, oncore_cmd_Aa, sizeof(oncore_cmd_Aa));
        cmd[2] = static_cast<u_char>(tm.tm_hour);
        cmd[3] = static_cast<u_char>(tm.tm_min);
        cmd[4] = static_cast<u_char>(tm.tm_sec);
        oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Aa));
    }
    oncore_log(instance, LOG_INFO, "Setting Posn and Time after Loading Almanac");
}

// Briefly takes the receiver out of position hold so that it computes a real fix, then puts it
// back on a following call. shmem_reset remembers that the return is still due.
void oncore_shmem_get_3D(struct instance *instance)
{
    const int second = instance->pp != nullptr ? instance->pp->second : instance->BEHa[10];
    // True at seconds 3, 18, 33 and 48, so four times a minute.
    if (second % 15 == 3) {
        instance->shmem_reset = 1;
        if (instance->chan == 12) {
            if (instance->shmem_Posn == 2)
                ONCORE_SEND(instance, oncore_cmd_Gd2);
            else
                ONCORE_SEND(instance, oncore_cmd_Gd0);
        } else if (instance->saw_At) {
            // saw_At is set once the receiver has answered an At command; receivers that have not
            // are switched with Av alone.
            ONCORE_SEND(instance, oncore_cmd_At0);
            if (instance->shmem_Posn == 2)
                ONCORE_SEND(instance, oncore_cmd_Av1);
        } else {
            ONCORE_SEND(instance, oncore_cmd_Av0);
        }
    } else if (instance->shmem_reset || instance->mode != MODE_0D) {
        // Also reached while the mode is not yet 0D, so the return to hold is asked for again
        // until the receiver reports it.
        instance->shmem_reset = 0;
        if (instance->chan == 12) {
            ONCORE_SEND(instance, oncore_cmd_Gd1);
        } else if (instance->saw_At) {
            // Undoes the Av1 sent for a 2D fix before hold is requested.
            if (instance->mode == MODE_2D)
                ONCORE_SEND(instance, oncore_cmd_Av0);
            ONCORE_SEND(instance, oncore_cmd_At1);
        } else {
            ONCORE_SEND(instance, oncore_cmd_Av1);
        }
    }
}
