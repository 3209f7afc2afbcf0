// The interned-name table.  Strings are made on the first load and never
// released: they are shared by every load of the module in the process.
#include "names.hpp"

namespace tessaril {

Names S;

bool init_names() {
    static bool done = false;
    if (done) return true;
#define TS_MAKE(member, text)                        \
    if (!S.member) {                                 \
        S.member = PyUnicode_InternFromString(text); \
        if (!S.member) return false;                 \
    }
    TS_NAME_LIST(TS_MAKE)
#undef TS_MAKE
    done = true;
    return true;
}

}  // namespace tessaril
