// The kiss-of-death database: servers that denied us, remembered in a small
// text file across runs and skipped on every later run.
#ifndef KOD_MANAGEMENT_H
#define KOD_MANAGEMENT_H

#include <ctime>

// One remembered server.
struct kod_entry {
    char hostname[255];  // numeric address text
    time_t timestamp;    // Unix seconds when stored or last refreshed
    char type[5];        // the four-character kiss code
};

// Loads the file; unless readonly, writes it once and, when that worked,
// writes it back again at exit.
void kod_init_kod_db(const char *db_file, int readonly);
// The number of entries for exactly that address; *eptr gets a new array
// of copies (the caller frees it), or none when there is no match.
int search_entry(const char *hostname, struct kod_entry **eptr);
// Stores a code (four characters) for an address, or refreshes the time of
// the address's entry (its code stays).
void add_entry(const char *hostname, const char *type);
// Removes the first entry with that address and code.
void delete_entry(const char *hostname, const char *type);
// Writes every entry to the file; 1 when written, 0 otherwise.
int write_kod_db(void);
// The exit handler that writes the database back.
void atexit_write_kod_db(void);

// Tests: forgets every entry and the file, and switches the write-back off.
void kod_reset(void);

#endif
