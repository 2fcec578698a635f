// The audio device of the audio time-code decoders: a codec sampling at
// 8000 Hz that delivers mu-law bytes. On Linux the device is a virtual
// codec: "/dev/audio" is any readable stream of 8000-Hz mono mu-law (a
// FIFO fed by a capture program or a test's generator), "/dev/audioctl"
// must exist, and the information requests act on the codec state kept
// here, each applied request noted in a small log that tests read.
#ifndef AUDIO_H
#define AUDIO_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ntp_types.h"

// One direction's parameters; a field whose bits are all one in a set
// request means "leave unchanged".
struct audio_prinfo {
    u_int sample_rate;  // samples per second
    u_int channels;
    u_int precision;    // bits per sample
    u_int encoding;     // AUDIO_ENCODING_*
    u_int gain;         // 0 .. AUDIO_MAX_GAIN
    u_int port;         // AUDIO_* port bits
    u_int buffer_size;  // bytes per read
    u_int samples;      // samples passed
    u_int eof;
    u_char pause;
    u_char error;  // samples were lost since the flag was cleared
    u_char waiting;
    u_char balance;
    u_char open;
    u_char active;
    u_int avail_ports;
};

struct audio_info {
    audio_prinfo play;
    audio_prinfo record;
    u_int monitor_gain;
};

struct audio_device {
    char name[16];
    char version[16];
    char config[16];
};

#define AUDIO_INITINFO(i) std::memset((i), 0xff, sizeof(audio_info))

#define AUDIO_ENCODING_ULAW 1
#define AUDIO_MAX_GAIN 255
#define AUDIO_SPEAKER 0x01
#define AUDIO_MICROPHONE 0x01
#define AUDIO_LINE_IN 0x02

// The codec's control requests.
#define AUDIO_GETINFO 1
#define AUDIO_SETINFO 2
#define AUDIO_GETDEV 3

// Opens the audio device dname and the control device; the audio
// descriptor (non-blocking), or a negative value with the failure logged.
int audio_init(const char *dname, int bufsiz);
// Sets the record gain (0..255), the monitor gain and the input port (the
// latter two only when they changed since the last call); the record error
// flag the codec reported (1: samples lost), or a negative value.
int audio_gain(int gain, int mongain, int port);
// Prints the device description and its settings on standard output.
void audio_show(void);

// A control request (AUDIO_GETINFO, AUDIO_SETINFO with an audio_info,
// AUDIO_GETDEV with an audio_device) on the control descriptor fd; 0, or
// -1 with errno set. A set request hands the codec's settings back, its
// record error flag as it stood before the request.
int audio_ioctl(int fd, int request, void *arg);

// The record path of the codec: scales the mu-law samples just read from
// the audio device in place by the record gain last set (127 leaves them
// unchanged, 0 silences them). The decoders call it on every block.
void audio_record(u_char *buf, size_t n);

// The mu-law decoding table of the decoders: entry 0 and 128 are 0, entry
// 1 is 1, entry 2 is 3, then steps of 2 doubling after every sixteenth
// entry; entry i + 128 is -entry i. A byte b decodes as comp[~b & 0xff].
void audio_mulaw_table(double comp[256]);

// One audio clock per daemon: the codec state is the process's. A clock
// claims the device before audio_init; 1 it is this owner's (now or
// already), 0 another clock holds it (logged as an error with who).
int audio_claim(const void *owner, const char *who);
// Gives the device up (closes the control descriptor, forgets the
// remembered monitor gain and port); nothing when owner does not hold it.
void audio_release(const void *owner);

// ---- for tests ----
// The codec's current settings.
audio_info audio_codec_info(void);
// The requests applied since the last reset, oldest first (at most 64):
// "GETINFO", "GETDEV", "SETINFO field=value ..." with the fields set.
std::vector<std::string> audio_request_log(void);
// Raises the record overrun flag, as a codec that lost samples does.
void audio_codec_overrun(void);
// Makes every later request fail with errno (0: succeed again).
void audio_codec_fail(int err);
// Back to the codec's power-on state: no owner, no log, nothing open.
void audio_codec_reset(void);

#endif
