// The process-wide state (see state.hpp), made once.
#include "state.hpp"

namespace tessaril {

// init_state fills S before consts, because prefix_kwnames packs the interned S.prefix.
Names S;
Constants consts;
GenericSlots generic;

static int init_names() { return TS_INTERN_NAMES(S, TS_NAME_LIST); }

static int init_constants() {
    // The null tests keep what an earlier failed attempt already made, so a retry neither leaks
    // nor replaces it.
    if (!consts.empty_tuple && !(consts.empty_tuple = PyTuple_New(0))) return -1;
    if (!consts.prefix_kwnames && !(consts.prefix_kwnames = PyTuple_Pack(1, S.prefix))) return -1;
    if (!consts.no_keywords && !(consts.no_keywords = PyDict_New())) return -1;
    return 0;
}

int init_state() {
    static bool done = false;
    if (done) return 0;
    if (init_names() < 0 || init_constants() < 0) return -1;
    done = true;
    return 0;
}

}  // namespace tessaril
