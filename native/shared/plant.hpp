// Faults planted on purpose, for the self-tests of the hardening scripts
// (scripts/check_selftest.sh): each script must fail on a build that has
// the fault of its kind.  Every helper is empty unless the build defines
// its TS_PLANT_* macro (setup.py: TESSARIL_PLANT=<kind>), which no normal
// build does.
#pragma once

#include "ref.hpp"

namespace tessaril {

// One reference too many on `obj` (check_leaks).
inline void planted_leak(PyObject* obj) {
#ifdef TS_PLANT_LEAK
    Py_XINCREF(obj);
#else
    (void)obj;
#endif
}

// A read of freed memory (check_asan, check_valgrind).
inline void planted_use_after_free() {
#ifdef TS_PLANT_USE_AFTER_FREE
    auto* p = static_cast<volatile char*>(PyMem_Malloc(32));
    if (!p) return;
    p[0] = 1;
    PyMem_Free(const_cast<char*>(p));
    // Kept in a volatile local: a read whose value goes nowhere may be
    // dropped before valgrind checks it.
    volatile char c = p[0];
    (void)c;
#endif
}

// An exception dropped on the floor (check_faults): the failed call's
// result is replaced by `fallback`.
inline void planted_swallow(Ref& result, PyObject* fallback) {
#ifdef TS_PLANT_SWALLOW
    if (!result && PyErr_Occurred()) {
        PyErr_Clear();
        result = Ref::borrow(fallback);
    }
#else
    (void)result;
    (void)fallback;
#endif
}

// Process-wide state written by every thread with no synchronisation
// (check_tsan).
inline void planted_race() {
#ifdef TS_PLANT_RACE
    static long calls;
    calls = calls + 1;
#endif
}

// A failure reported without its exception (check_alloc).
inline void planted_lost_error() {
#ifdef TS_PLANT_LOST_ERROR
    PyErr_Clear();
#endif
}

// A cache entry taken for any state of the type it was made for
// (TESSARIL_DEBUG's assertions).
constexpr bool planted_stale_cache() {
#ifdef TS_PLANT_STALE_CACHE
    return true;
#else
    return false;
#endif
}

// A dict entry taken for the key looked up without comparing it
// (TESSARIL_DEBUG's assertions).  Planted only once the load-time check of
// the lookup has passed, which would otherwise turn the lookup off.
constexpr bool planted_stale_hint() {
#ifdef TS_PLANT_STALE_HINT
    return true;
#else
    return false;
#endif
}

}  // namespace tessaril
