/* The option table's hooks into certsmith (the table is compiled as C). */
#ifndef CERTSMITH_OPTS_HOOKS_H
#define CERTSMITH_OPTS_HOOKS_H

struct opt_desc;

#ifdef __cplusplus
extern "C" {
#endif
/* Takes the password of -p (which 1) or -q (which 2) into the program's
 * own storage, blanks the text it came from and keeps it out of the
 * option state that --save-opts writes. */
void certsmith_take_password(struct opt_desc *od, int which);
#ifdef __cplusplus
}
#endif

#endif
