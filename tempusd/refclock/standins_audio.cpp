// Stand-ins for the audio device and radio helpers: no device exists.
#include "audio_neighbours.h"

int audio_init(const char *, int) { return -1; }
int audio_gain(int, int, int) { return 0; }
void audio_show(void) {}
int icom_init(const char *, int, int) { return -1; }
int icom_freq(int, int, double) { return 1; }
