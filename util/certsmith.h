// certsmith: the Autokey key and certificate generator and the symmetric
// key writer. The program's globals and the functions its sources share.
#ifndef CERTSMITH_H
#define CERTSMITH_H

#include <cstdio>
#include <ctime>
#include <string>

#include <openssl/evp.h>

#include "ntp_keyfile.h"
#include "ntp_types.h"

// Exit status of every failure of the program (usage errors excepted).
constexpr int CERTSMITH_FAIL = 255;
// Keys a key file may hold; a key list has room for them and its end mark.
constexpr int MAX_KEYS_READ = 99;
constexpr int KEY_LIST_SIZE = MAX_KEYS_READ + 1;
// The longest file name the program writes.
constexpr size_t MAX_FILE_NAME = 255;

extern const char *hostname;      // host name of file names and certificates
extern const char *groupname;     // group name of the identity files
extern std::string certname;      // certificate subject and issuer common name
extern const char *passwd1;       // password of the key files written and read
extern const char *passwd2;       // password of exported identity keys, or none
extern u_int modulus;             // bits of host and sign keys
extern u_int modulus2;            // bits of identity-scheme parameters
extern long lifetime;             // certificate lifetime in days
extern int nkeys;                 // number of MV client keys
extern const EVP_CIPHER *cipher;  // cipher of the encrypted key files
extern time_t epoch;              // start time, POSIX seconds
extern u_int fstamp;              // file stamp, NTP seconds

// A key file being written: a fresh temporary file in the current
// directory, renamed onto its name (and linked) by fclose_keyfile.
struct keyfile_out {
    FILE *fp = nullptr;
    std::string name;      // the file name
    std::string tmpname;   // where it is written until complete
    std::string linkname;  // the link that names it, empty for none
    std::string kind;      // prefix of the link's error message
};

// Opens the file "ntpkey_<kind>_<owner>.<fstamp>" for writing with mode
// (0600 for keys), announces it and its link "ntpkey_<link>_<host>" on
// standard error and writes the two header lines. A file that cannot be
// made ends the program with status 255.
keyfile_out *fheader(const char *kind, const char *link, const char *owner, mode_t mode = 0600);
// Completes a file of fheader: flushed, renamed onto its name, then the
// link replaced. A write or rename failure ends the program with 255.
void fclose_keyfile(keyfile_out *out);
// Reads the PEM private keys of a key file with password; null when the
// file cannot be opened or its first line holds no file stamp. The file
// stamp goes to *stamp; with list, every key read is stored there and the
// list closed by a null entry. No key at all ends the program with 255.
EVP_PKEY *readkey(const char *path, const char *password, u_int *stamp, EVP_PKEY **list);
// The name the link points to, or empty when name is no link.
std::string followlink(const char *name);
// TRUE when name may go into a file name: no "/", no control character.
bool name_is_safe(const char *name);

// Progress lines of key and prime generation (label: "RSA", "DSA", ...).
void cb(int type, int n, void *label);
// A key of type "RSA" or "DSA" for name ("host", "sign"); none for no
// type, and for another type after a message.
EVP_PKEY *genkey(const char *type, const char *name);
EVP_PKEY *gen_rsa(const char *name);
EVP_PKEY *gen_dsa(const char *name);
// The symmetric key file; ends the program on failure.
void gen_md5(const char *name);
// The self-signed certificate of sign key pkey, signed with md under the
// signature scheme scheme_nid; ext_usage "trustRoot", "private" or none;
// grpkey the GQ public key in hexadecimal or none. False on failure.
bool x509(EVP_PKEY *pkey, const EVP_MD *md, int scheme_nid, const char *ext_usage,
          const char *grpkey);
// Writes an export block (two header lines and one PEM key) on standard
// output, encrypted with the cipher when password is given. DSA-shaped
// keys go in the traditional form, which keeps their public member.
void write_export(const char *name, EVP_PKEY *pkey, const char *password);

// Identity-scheme keys: null when none were made.
EVP_PKEY *gen_iffkey(const char *name);
EVP_PKEY *gen_gqkey(const char *name);
EVP_PKEY *gen_mvkey(const char *name, EVP_PKEY **list);
// TRUE when MV can make keys client keys of bits / keys bits per prime:
// there must be more distinct primes of that size than keys, or the
// search for primes would never end.
bool mv_keys_possible(int keys, u_int bits);

#endif
