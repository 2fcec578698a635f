# Run after autogen on a generated option header (-DHEADER=path): the
# header includes <stdnoreturn.h> for its C users, and under clang that
# header makes `noreturn` a macro in C++ as well, which turns every
# [[noreturn]] of the file including it into an unknown attribute. The
# include is kept for C only.
file(READ "${HEADER}" text)
string(REPLACE "#include <stdnoreturn.h>"
       "#ifndef __cplusplus\n#include <stdnoreturn.h>\n#endif" text "${text}")
file(WRITE "${HEADER}" "${text}")
