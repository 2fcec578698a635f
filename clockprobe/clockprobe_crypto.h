// clockprobe's own symmetric key list and the message authentication codes
// of its requests and of the replies it checks. The reader's limits differ
// from the support library's key store on purpose: identifiers are ints,
// secrets are at most 64 octets, types at most 9 characters.
#ifndef CLOCKPROBE_CRYPTO_H
#define CLOCKPROBE_CRYPTO_H

// One key of the list, in file order.
struct key {
    struct key *next;
    int key_id;
    int key_len;       // secret octets, 1..64
    char type[10];     // digest name as written in the file
    char key_seq[64];  // the secret (a text secret keeps its NUL when there is room)
};

// Longest digest that travels in a MAC of clockprobe.
#define CP_MAX_MAC_LEN 20

// Reads the key file onto *keys; the number of keys read, -1 when the file
// cannot be opened.
int auth_init(const char *keyfile, struct key **keys);
// Sets *d_key to the first key with that identifier; leaves it untouched
// when there is none.
void get_key(int key_id, struct key **d_key);
// The digest of (secret, the first pkt_size octets) into digest; its length,
// 0 when the key cannot make one of at most mac_size octets.
int make_mac(const void *pkt_data, int pkt_size, int mac_size, const struct key *cmp_key,
             void *digest);
// 1 when the mac_size octets behind the key identifier that follows the
// first pkt_size octets start with the digest made with the key, else 0.
int auth_md5(const void *pkt_data, int pkt_size, int mac_size, const struct key *cmp_key);

// The key list as the look-up sees it, and the number of keys read.
extern struct key *key_ptr;
extern int key_cnt;

#endif
