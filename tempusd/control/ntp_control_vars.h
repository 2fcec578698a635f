// The variable rows of the mode 6 control server: the fixed tables' and
// the growable lists' record, its flags, and the lists that the
// configuration (user system variables) and the reference-clock drivers
// (their "name=value" rows) fill.
#ifndef NTP_CONTROL_VARS_H
#define NTP_CONTROL_VARS_H

#include "ntp_types.h"

// One row of a variable table or list. Fixed tables hold names; growable
// lists hold whole "name=value" texts owned by the row.
struct ctl_var {
    u_short code;      // the variable's number: its row index
    u_short flags;     // CAN_READ ... EOV
    const char *text;  // name, or "name=value"; none in the end row of a list
};

#define CAN_READ 0x01   // readable
#define CAN_WRITE 0x02  // writable
#define DEF 0x20        // reported when no names are asked for
#define PADDING 0x40    // row 0 of a fixed table: never matched
#define EOV 0x80        // end of the table or list
#define RO CAN_READ
#define RW (CAN_READ | CAN_WRITE)

// The rows before the end row; 0 for no list.
u_short count_var(const ctl_var *k);
// Appends a row with flags def and a new text buffer of size octets (the
// caller fills it with "name=value" and its zero); returns the buffer.
char *add_var(ctl_var **kv, u_long size, u_short def);
// Sets "name=value" in data (size counts the zero): replaces the row of the
// same name, fills an empty row, or appends one.
void set_var(ctl_var **kv, const char *data, u_long size, u_short def);
// Frees every row's text and the list.
void free_varlist(ctl_var *kv);
// The value text of user system variable tag: after "=", empty without
// one, or none when there is no such variable.
const char *get_ext_sys_var(const char *tag);
// The user-defined system variables.
extern ctl_var *ext_sys_var;

#endif
