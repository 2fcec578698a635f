// The symmetric key store, the key file and the message authentication
// codes (MACs) that follow packets and control messages.
//
// A MAC trailer is a 32-bit key identifier in network byte order followed
// by the digest of (the key's secret, then the covered octets); the key
// identifier alone (4 octets) is a crypto-NAK. Identifiers 1 to 65535 are
// symmetric keys, those above belong to Autokey; 0 means no key and is
// never stored.
#ifndef NTP_KEYS_H
#define NTP_KEYS_H

#include <csignal>
#include <cstddef>

#include "ntp_net.h"
#include "ntp_ssl.h"
#include "ntp_types.h"

// The highest symmetric key identifier; higher ones are Autokey's.
#define NTP_MAXKEY 65535
// The most octets a digest of a MAC may have (EVP_MAX_MD_SIZE).
#define MAX_MDG_LEN 64
// The most octets a secret may have.
#define MAX_SECRET_LEN (4 * 1024 - 1)

// symkey flags
#define KEY_TRUSTED 0x0001  // the key may make and check MACs

// One key. An entry of type 0 has no secret: it only marks the identifier
// trusted until a secret arrives.
struct savekey {
    struct savekey *hlink;  // next key in the same hash bucket
    struct {
        struct savekey *b;  // previous in the list of all keys
        struct savekey *f;  // next in that list; on the free list, next free
    } llink;
    u_char *secret;      // the secret octets (owned), or none
    u_long lifetime;     // current_time at which the key expires; 0 never
    keyid_t keyid;       // never 0
    u_short type;        // digest NID; 0 no secret
    u_short secretsize;  // octets of secret
    u_short flags;       // KEY_*
};
typedef struct savekey symkey;

// One block of key entries allocated at once, kept to free it at exit.
struct symkey_alloc {
    struct symkey_alloc *link;
    void *mem;  // the block, which ends with this record
};
typedef struct symkey_alloc symkey_alloc;

// Seconds (or ticks) since the program started, 0 at start; the program
// that keeps a clock advances it (the daemon once a second). Key lifetimes
// count in it.
extern u_long current_time;

// ---- the store (one per process) ----
extern symkey **key_hash;         // authhashbuckets bucket heads
extern u_short authhashbuckets;   // a power of two, 64 at start
extern u_short authhashmask;      // authhashbuckets - 1
extern symkey key_listhead;       // ring of all keys, new ones at the tail
extern symkey *authfreekeys;      // free entries, linked by llink.f
extern int authnumfreekeys;       // entries on the free list
extern u_long authnumkeys;        // entries in the store
extern symkey_alloc *authallocs;  // every allocation block

// The one-entry cache of the key last found usable; cache_keyid 0 is empty.
extern keyid_t cache_keyid;
extern int cache_type;
extern u_short cache_flags;
extern u_char *cache_secret;
extern u_short cache_secretsize;

// Counters, read by the control servers.
extern u_long authkeylookups;   // authhavekey calls
extern u_long authkeynotfound;  // lookups that found no usable entry
extern u_long authkeyuncached;  // lookups that missed the cache
extern u_long authnokey;        // keys found but not trusted
extern u_long authencryptions;  // authencrypt calls
extern u_long authdecryptions;  // authdecrypt calls
extern u_long authkeyexpired;   // keys aged out

// Sets up the empty store (64 buckets) and its release at exit; a second
// call while the store exists does nothing.
void init_auth(void);
// Adds keycount free entries (16 when keycount is below 1) in one block.
void auth_moremem(int keycount);
// Makes room for keycount keys in all, then rebuilds the hash table.
void auth_prealloc_symkeys(int keycount);
// Sizes the hash table for the entries in existence and re-hashes every key.
void auth_resize_hashtable(void);
// Takes a free entry, fills it and links it into *bucket and the key list.
void allocsymkey(symkey **bucket, keyid_t id, u_short flags, u_short type, u_long lifetime,
                 u_short secretsize, u_char *secret);
// Wipes and frees the key's secret, unlinks the entry from *bucket and the
// key list and returns it to the free list.
void freesymkey(symkey *sk, symkey **bucket);
// Frees every key, the buckets and every block; the store is then gone.
void free_auth_mem(void);
// The entry with that identifier, or none.
symkey *auth_findkey(keyid_t id);
// TRUE for 0, the cached key, or any entry with that identifier; counts nothing.
int auth_havekey(keyid_t id);
// TRUE when the key can make and check MACs (0 always can); loads the cache.
int authhavekey(keyid_t id);
// trust 0 forgets the key (secret included); 1 trusts it for ever; 2 or
// more trusts it for that many seconds from now. A new identifier gets a
// trust mark without secret.
void authtrust(keyid_t id, u_long trust);
// TRUE when the key is in the store and trusted.
int authistrusted(keyid_t id);
// Stores a copy of len octets of key as the secret of keyno with digest
// keytype; a new entry is untrusted, an existing one keeps its trust.
void MD5auth_setkey(keyid_t keyno, int keytype, const u_char *key, int len);
// Before the key file is read again: Autokey keys stay, trusted keys stay
// as trust marks without secret, every other key goes.
void auth_delkeys(void);
// Frees every key whose lifetime has passed, counting them.
void auth_agekeys(void);

// ---- MACs (pkt is the caller's buffer: length octets and room after
//      them for the key identifier and a digest of up to 64 octets) ----

// Appends the MAC of keyno over the first length octets; its length in
// octets: 4 for keyno 0 (a crypto-NAK), 0 when the key is not usable.
int authencrypt(keyid_t keyno, u_int32 *pkt, int length);
// TRUE when the size octets at length are a correct MAC of keyno.
int authdecrypt(keyid_t keyno, u_int32 *pkt, int length, int size);
// Writes the digest of (cached secret, first length octets) after the key
// identifier word at length; 4 + digest length, 0 on failure.
int MD5authencrypt(int type, const u_char *key, u_int32 *pkt, int length);
// TRUE when the MAC of size octets at length matches the digest of
// (cached secret, first length octets), compared in constant time.
int MD5authdecrypt(int type, const u_char *key, u_int32 *pkt, int length, int size);
// The reference identifier of an address: an IPv4 address itself, else
// the first four octets of the MD5 digest of the 16 address octets.
u_int32 addr2refid(sockaddr_u *addr);

// ---- the key file ----

// Reads the symmetric key file into the store, replacing the symmetric
// keys read before; FALSE (store unchanged) when the file cannot be opened.
int authreadkeys(const char *file);
// The next blank-separated token of a key-file line, or none.
char *nexttok(char **cursor);

// ---- keys from the operator ----

// Installs the text (up to its terminator) as the secret of keyno with
// digest keytype; 0 for an empty text, or, with a message on standard error
// and in the log, for one too long for a secret; else 1. A password just
// typed (getpass_keytype) is wiped once installed.
int authusekey(keyid_t keyno, int keytype, const u_char *str);
// Prompts "<digest name> Password: " on the terminal, reads one line
// without echo and returns it (empty when nothing was typed or there is no
// terminal). The text stays until the next call, authusekey or exit.
char *getpass_keytype(int keytype);
// While *flag is set (by the program's interrupt handler), a read of the
// password that a signal interrupts ends the answer empty instead of
// reading on; echo is restored either way. None: reads always go on.
void getpass_abort_flag(const volatile sig_atomic_t *flag);
// Wipes the last typed password.
void getpass_wipe(void);
// TRUE when text is the buffer that getpass_keytype returns.
int getpass_is_typed(const void *text);

#endif
