// The audio device and radio helpers the audio clocks call, until the
// support library provides them (standins_audio.cpp).
#ifndef TEMPUSD_REFCLOCK_AUDIO_NEIGHBOURS_H
#define TEMPUSD_REFCLOCK_AUDIO_NEIGHBOURS_H

int audio_init(const char *dname, int bufsiz);
int audio_gain(int gain, int mongain, int port);
void audio_show(void);
int icom_init(const char *device, int speed, int trace);
int icom_freq(int fd, int ident, double freq);

#endif
