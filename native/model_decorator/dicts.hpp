// Reading dicts the interpreter's own way: whether a dict's keys are all
// exact strs (so that looking a str up in it compares strs only), and its
// version tag (compat.hpp, TS_DICT_VERSIONS), which proves that a dict is
// unchanged.  What both rely on is checked on sample dicts at load
// (dicts.cpp); where a check fails, the answers are "not known".
#pragma once

#include "state.hpp"
#include "threads.hpp"

#include <cstring>

namespace tessaril {

// The dict keys layout found at load; `known` is false where the probe did
// not find the expected layout.
struct DictLayout {
    bool known;
    void* str_lookup[2];  // 3.7-3.10: the str-only lookup functions
};

extern DictLayout dict_layout;

// Whether every key of the exact dict `d` is an exact str, read in O(1) off
// its keys table: then looking an exact str up in `d` compares strs only
// and can run no code.  The keys table is the interpreter's own: 3.11+
// keep a kind byte after the reference count and two size bytes ("general"
// is 0); 3.7-3.10 keep the lookup function after the reference count and
// the size, and use one of two functions for str-only tables.  The layout
// is checked on sample dicts at load (dicts.cpp); where it
// does not hold, the answer is always "not known".  Free-threaded builds:
// another thread may give the dict a new keys table or a non-str key at any
// moment, so the answer holds for the moment it is read, as a lookup's own
// outcome does.  The table is read as the interpreter's lock-free lookups
// read it: the dict is first marked shared (so that a resize frees the old
// table only once every thread has moved on), and the table pointer is
// loaded with acquire ordering (it is published with a release store).
inline bool keys_are_exact_str(PyObject* d) {
    if (!dict_layout.known) return false;
#ifdef TS_FREE_THREADED
    if (!mark_dict_shared(d)) return false;
    const char* keys =
        reinterpret_cast<const char*>(_Py_atomic_load_ptr_acquire(&reinterpret_cast<PyDictObject*>(d)->ma_keys));
#else
    const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
#endif
#ifdef TS_DICT_KEYS_KIND
    unsigned char kind = load_relaxed(*reinterpret_cast<const unsigned char*>(keys + sizeof(Py_ssize_t) + 2));
    return kind == 1 || kind == 2;  // str keys, combined or split
#else
    void* lookup;
    std::memcpy(&lookup, keys + 2 * sizeof(Py_ssize_t), sizeof(lookup));
    return lookup == dict_layout.str_lookup[0] || lookup == dict_layout.str_lookup[1];
#endif
}

#ifdef TS_DICT_VERSIONS
constexpr bool dict_versions = true;

// The version tag of a dict.  Reading it is deprecated for users of the
// tag's old meaning; its meaning here is the one the interpreter still keeps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop

// Whether the load-time check found the counter advancing by the step.
extern bool dict_versions_known;

// The tag the next change of any dict gets, when `last` is the newest tag
// given out; 0 when that is not known.
inline uint64_t next_dict_version(uint64_t last) noexcept {
    return dict_versions_known && last && (last & (TS_DICT_VERSION_STEP - 1)) == 0 ? last + TS_DICT_VERSION_STEP : 0;
}
#else
// No tags to trust: every use of one is dead code.
constexpr bool dict_versions = false;
inline uint64_t dict_version(PyObject*) noexcept { return 0; }
inline uint64_t next_dict_version(uint64_t) noexcept { return 0; }
#endif

// dict_get for a dict that many threads read, such as a declaration's
// metadata: the value found is left readable without a lock (see
// share_for_reads).
[[nodiscard]] inline int shared_dict_get(PyObject* d, PyObject* key, Ref& out) {
    int r = dict_get(d, key, out);
    if (r > 0) share_for_reads(out.get());
    return r;
}

// Probes the layouts above, once per process: 0, or -1 with an exception set.
[[nodiscard]] int init_dicts();

}  // namespace tessaril
