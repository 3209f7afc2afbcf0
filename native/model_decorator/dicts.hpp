// Reading dicts the interpreter's own way: whether a dict's keys are all
// exact strs (so that looking a str up in it compares strs only), and its
// version tag (compat.hpp, TS_DICT_VERSIONS), which proves that a dict is
// unchanged.  What both rely on is checked on sample dicts at load
// (dicts.cpp); where a check fails, the answers are "not known".
#pragma once

#include "plant.hpp"
#include "state.hpp"
#include "threads.hpp"

#include <cstring>

namespace tessaril {

// The dict keys layout found at load; `known` is false where the probe did
// not find the expected layout.
struct DictLayout {
    bool known;
    void* str_lookup[2];  // 3.7-3.10: the str-only lookup functions
    bool direct;          // str_lookup below finds what the interpreter finds
    bool probed;          // the load-time checks are done
    bool inserts;         // insert_in_table leaves a dict as the dict's own store does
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

// ---- Proofs that a dict is unchanged
//
// dict_mark(d) is a number that every later change of `d` replaces by
// another one, while `d` lives, or 0 where no such proof is to be had: a
// value read from `d` may be used again only while its mark is the nonzero
// one seen when it was read.  On 3.7-3.13 with the GIL it is the dict's
// version tag, for a combined table only (an attribute store into an
// object's inline values leaves the tag of its materialised `__dict__` as
// it is on 3.13, and split tables are rare enough to give up everywhere).
// On 3.14+ with the GIL it is the count of changes our dict watcher saw,
// for a dict it watches (watch_dict).  Free-threaded builds: always 0.

#ifdef TS_DICT_VERSIONS
// The version tag of a dict.  Reading it is deprecated for users of the
// tag's old meaning; its meaning here is the one the interpreter still keeps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
inline void set_dict_version(PyObject* d, uint64_t tag) noexcept {
    reinterpret_cast<PyDictObject*>(d)->ma_version_tag = tag;
}
#pragma GCC diagnostic pop

inline uint64_t dict_mark(PyObject* d) noexcept {
    return reinterpret_cast<PyDictObject*>(d)->ma_values ? 0 : dict_version(d);
}

// dict_mark(d), to compare with a nonzero mark taken earlier: a combined
// table never becomes split again, so the tag alone tells.
inline uint64_t dict_mark_again(PyObject* d) noexcept { return dict_version(d); }

// Whether the load-time check found the counter advancing by the step.
extern bool dict_versions_known;

// The newest tag given out, when `d` is the dict changed or made last; 0
// when the counter's step was not confirmed at load.
inline uint64_t newest_dict_version(PyObject* d) noexcept { return dict_versions_known ? dict_version(d) : 0; }

// The tag the next change of any dict gets, when `last` is the newest tag
// given out (as newest_dict_version gave it, or the tag that followed it);
// 0 when that is not known.
inline uint64_t next_dict_version(uint64_t last) noexcept {
    return last && (last & (TS_DICT_VERSION_STEP - 1)) == 0 ? last + TS_DICT_VERSION_STEP : 0;
}
inline void watch_dict(PyObject*) noexcept {}
#ifdef TS_DICT_VERSION_COUNTER
// The interpreter's counter of tags, where the load-time check found it
// (the newest tag given out, moving by the step with every change of any
// dict); else null.
extern uint64_t* dict_counter;
#endif
#elif defined(TS_DICT_WATCHERS)
struct DictWatch {
    int id;          // our watcher, or -1 when none could be had
    uint64_t count;  // changes of watched dicts seen, from 1
};
extern DictWatch dict_watch;

inline bool watched(PyObject* d) noexcept {
    return dict_watch.id >= 0 && (reinterpret_cast<PyDictObject*>(d)->_ma_watcher_tag >> dict_watch.id & 1);
}
inline uint64_t dict_mark(PyObject* d) noexcept { return watched(d) ? dict_watch.count : 0; }
inline uint64_t dict_mark_again(PyObject* d) noexcept { return dict_mark(d); }
inline uint64_t dict_version(PyObject*) noexcept { return 0; }
inline uint64_t newest_dict_version(PyObject*) noexcept { return 0; }
inline uint64_t next_dict_version(uint64_t) noexcept { return 0; }
// Has our watcher watch the exact dict `d` from now on (for good: other
// tables may rely on it), when there is a watcher.
void watch_dict(PyObject* d) noexcept;
#else
inline uint64_t dict_mark(PyObject*) noexcept { return 0; }
inline uint64_t dict_mark_again(PyObject*) noexcept { return 0; }
inline uint64_t dict_version(PyObject*) noexcept { return 0; }
inline uint64_t newest_dict_version(PyObject*) noexcept { return 0; }
inline uint64_t next_dict_version(uint64_t) noexcept { return 0; }
inline void watch_dict(PyObject*) noexcept {}
#endif

// Whether values noted during a walk of the caller's dict can be vouched
// for by its tag (see dict_mark): only where every change moves it.
#ifdef TS_DICT_VERSIONS
constexpr bool walk_by_tag = true;
#else
constexpr bool walk_by_tag = false;
#endif

#ifdef TS_DICT_DIRECT
// What str_lookup found out.
enum class Found { value, absent, unknown };

namespace dict_table {
#ifdef TS_DICT_KEYS_KIND
struct Head {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct Entry {  // a str-only table's entry
    PyObject* key;
    PyObject* value;
};
#else
struct Head {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    void* lookup;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
#endif

inline Py_ssize_t index_at(const char* indices, size_t width, size_t i) noexcept {
    switch (width) {
        case 1:
            return reinterpret_cast<const int8_t*>(indices)[i];
        case 2:
            return reinterpret_cast<const int16_t*>(indices)[i];
        case 4:
            return reinterpret_cast<const int32_t*>(indices)[i];
        default:
            return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t*>(indices)[i]);
    }
}

// A str looked up: the object, its hash, and whether it is compact ASCII
// (strs never change, so both are read once).
struct StrKey {
    PyObject* str;
    Py_hash_t hash;
    bool ascii;
};

inline StrKey str_key(PyObject* s, Py_hash_t hash) { return StrKey{s, hash, PyUnicode_IS_COMPACT_ASCII(s) != 0}; }

// Whether the key `k` of a str-only table, stored with `k_hash`, equals the
// exact str `sk`: compares strs only.
TS_ALWAYS_INLINE inline bool same_str(PyObject* k, const StrKey& sk, Py_hash_t k_hash) noexcept {
    PyObject* key = sk.str;
    if (k == key) return true;
    if (!k || k_hash != sk.hash) return false;
    if (sk.ascii && PyUnicode_IS_COMPACT_ASCII(k)) {
        // The common case, without the general macros' branches.
        size_t n = static_cast<size_t>(reinterpret_cast<PyASCIIObject*>(k)->length);
        if (n != static_cast<size_t>(reinterpret_cast<PyASCIIObject*>(key)->length)) return false;
        const unsigned char* a = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(k) + 1);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(key) + 1);
        if (n > 16) return std::memcmp(a, b, n) == 0;
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
#ifdef TS_UNICODE_MAY_BE_UNREADY
    if (!PyUnicode_IS_READY(k)) return false;
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(k);
    unsigned kind = PyUnicode_KIND(k);
    if (n != PyUnicode_GET_LENGTH(key) || kind != PyUnicode_KIND(key)) return false;
    size_t bytes = static_cast<size_t>(n) * kind;
    const unsigned char* a = static_cast<const unsigned char*>(PyUnicode_DATA(k));
    const unsigned char* b = static_cast<const unsigned char*>(PyUnicode_DATA(key));
    if (bytes > 16) return std::memcmp(a, b, bytes) == 0;
    // Field names are short: a call to memcmp costs more than the bytes.
    for (size_t i = 0; i < bytes; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// An exact str of 1 to 16 ASCII characters as words, for comparing it with
// a str of a table in a few loads: the 8 bytes that end at its last
// character (the object's header comes before its text, so these stay
// inside any compact ASCII str of the same length; `mask` drops the bytes
// before the text), and for 9 to 16 characters its first 8 bytes.
struct ShortStr {
    Py_ssize_t length;   // -1: not such a str, compared with none
    Py_ssize_t tail_at;  // where the last 8 bytes start, from the object
    uint64_t tail;
    uint64_t mask;
    uint64_t head;
};

TS_ALWAYS_INLINE inline uint64_t word_at(const void* p, Py_ssize_t at) noexcept {
    uint64_t w;
    std::memcpy(&w, static_cast<const char*>(p) + at, sizeof(w));
    return w;
}

inline ShortStr short_str(PyObject* s) {
    ShortStr w{-1, 0, 0, 0, 0};
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_COMPACT_ASCII(s)) return w;
    Py_ssize_t n = reinterpret_cast<PyASCIIObject*>(s)->length;
    if (n < 1 || n > 16) return w;
    Py_ssize_t text = static_cast<Py_ssize_t>(sizeof(PyASCIIObject));
    Py_ssize_t tail_at = text + n - 8;
    size_t before = static_cast<size_t>(n < 8 ? 8 - n : 0);  // header bytes in the tail word
    // Bytes are compared in memory order: the first of the word is its low byte.
    uint64_t mask = before ? ~uint64_t{0} << (8 * before) : ~uint64_t{0};
    return ShortStr{n, tail_at, word_at(s, tail_at) & mask, mask, n > 8 ? word_at(s, text) : 0};
}

// same_str for `k`, a key of a str-only table stored with `k_hash`, and a
// str of which `w` holds the words (short_str); false where `w` holds none.
TS_ALWAYS_INLINE inline bool same_short_str(PyObject* k, const StrKey& sk, const ShortStr& w,
                                            Py_hash_t k_hash) noexcept {
    if (k == sk.str) return true;
    if (!k || k_hash != sk.hash || !PyUnicode_IS_COMPACT_ASCII(k) ||
        reinterpret_cast<PyASCIIObject*>(k)->length != w.length)
        return false;
    if ((word_at(k, w.tail_at) & w.mask) != w.tail) return false;
    return w.length <= 8 || word_at(k, static_cast<Py_ssize_t>(sizeof(PyASCIIObject))) == w.head;
}

// The keys table of a str-only combined table; nullptr for another kind of
// table.  For callers made only where the layout was confirmed at load
// (dict_layout.direct, which never changes once the module is loaded).
TS_ALWAYS_INLINE inline const Head* str_table_confirmed(PyObject* d) noexcept {
    auto* mp = reinterpret_cast<PyDictObject*>(d);
    if (mp->ma_values) return nullptr;
    const Head* h = reinterpret_cast<const Head*>(mp->ma_keys);
#ifdef TS_DICT_KEYS_KIND
    // Tables of over 43,690 keys (four-byte indices) were not confirmed at load.
    if (h->kind != 1 || h->log2_size > 15) return nullptr;
#else
    if ((h->lookup != dict_layout.str_lookup[0] && h->lookup != dict_layout.str_lookup[1]) || h->size > 0x8000)
        return nullptr;
#endif
    return h;
}

// str_table_confirmed, or nullptr where the layout was not confirmed at load.
TS_ALWAYS_INLINE inline const Head* str_table(PyObject* d) noexcept {
    return dict_layout.direct ? str_table_confirmed(d) : nullptr;
}

TS_ALWAYS_INLINE inline const char* indices_of(const Head* h) noexcept {
    return reinterpret_cast<const char*>(h) + sizeof(Head);
}

TS_ALWAYS_INLINE inline size_t size_of(const Head* h) noexcept {
#ifdef TS_DICT_KEYS_KIND
    return size_t{1} << h->log2_size;
#else
    return static_cast<size_t>(h->size);
#endif
}

TS_ALWAYS_INLINE inline size_t index_width(const Head* h) noexcept { return size_of(h) <= 0x80 ? 1 : 2; }

TS_ALWAYS_INLINE inline const Entry* entries_of(const Head* h) noexcept {
#ifdef TS_DICT_KEYS_KIND
    return reinterpret_cast<const Entry*>(indices_of(h) + (size_t{1} << h->log2_index_bytes));
#else
    return reinterpret_cast<const Entry*>(indices_of(h) + size_of(h) * index_width(h));
#endif
}

TS_ALWAYS_INLINE inline Py_hash_t entry_hash(const Entry& e) noexcept {
#ifdef TS_DICT_KEYS_KIND
    return e.key ? reinterpret_cast<PyASCIIObject*>(e.key)->hash : -1;
#else
    return e.hash;
#endif
}

// The probe of the interpreter's lookup, after a missed hint.
PyObject* str_probe(const Head* h, const StrKey& key, Py_ssize_t& hint, Found& how, PyObject** entry_key) noexcept;
}  // namespace dict_table

// The value at entry `hint` of the str-only table `h` when that entry holds
// `key`, of which `w` holds the words (any index is safe: it is checked),
// else nullptr: the common hit, in a few loads and no call.  A key of
// another kind, or an entry this cannot tell, gives nullptr (str_lookup_in
// then tells).
TS_ALWAYS_INLINE inline PyObject* str_hinted_short(const dict_table::Head* h, const dict_table::StrKey& key,
                                                   const dict_table::ShortStr& w, Py_ssize_t hint) noexcept {
    using namespace dict_table;
    if (static_cast<size_t>(hint) >= static_cast<size_t>(h->nentries)) return nullptr;
    const Entry& e = entries_of(h)[hint];
    PyObject* v = e.value;
    if (v && (e.key == key.str || (planted_stale_hint() && dict_layout.probed) ||
              same_short_str(e.key, key, w, entry_hash(e))))
        return v;
    return nullptr;
}

// d[key] for an exact dict whose keys are all exact strs and an exact str
// `key` (its hash -1: not known), read on the dict's own table the
// way the interpreter's lookup reads it: a borrowed value and
// Found::value, or nullptr and Found::absent; Found::unknown wherever the
// table is of another kind (split, or with other keys) or the layout was
// not confirmed at load, and the caller asks the dict.  Only loads and str
// comparisons: nothing runs, nothing is kept.  `hint` is where the key was
// last found, tried first (any index is safe: it is checked).  `entry_key`
// (if given) is set to the dict's own key object for a value found.
TS_ALWAYS_INLINE inline PyObject* str_lookup_in(const dict_table::Head* h, const dict_table::StrKey& key,
                                                Py_ssize_t& hint, Found& how, PyObject** entry_key = nullptr) noexcept {
    using namespace dict_table;
    how = Found::unknown;
    if (key.hash == -1) return nullptr;
    if (h->nentries == 0) {  // no entry was ever used: every index is empty
        how = Found::absent;
        return nullptr;
    }
    if (static_cast<size_t>(hint) < static_cast<size_t>(h->nentries)) {
        const Entry& e = entries_of(h)[hint];
        // The key object itself (an interned name) is the common hit.
        if (e.value &&
            (e.key == key.str || (planted_stale_hint() && dict_layout.probed) || same_str(e.key, key, entry_hash(e)))) {
            how = Found::value;
            if (entry_key) *entry_key = e.key;
            return e.value;
        }
    }
#ifdef TS_DICT_KEYS_KIND
    // The key's own slot empty: absent, as the probe's first step finds.
    if (index_at(indices_of(h), index_width(h), static_cast<size_t>(key.hash) & (size_of(h) - 1)) == -1) {
        how = Found::absent;
        return nullptr;
    }
#endif
    return str_probe(h, key, hint, how, entry_key);
}

// str_lookup_in on the table of `d`, when it is one str_lookup reads.
TS_ALWAYS_INLINE inline PyObject* str_lookup(PyObject* d, const dict_table::StrKey& key, Py_ssize_t& hint, Found& how,
                                             PyObject** entry_key = nullptr) noexcept {
    const dict_table::Head* h = dict_table::str_table(d);
    if (!h) {
        how = Found::unknown;
        return nullptr;
    }
    return str_lookup_in(h, key, hint, how, entry_key);
}

// The value at entry `index` of an exact dict's combined table when that
// entry holds the object `key`; nullptr otherwise.  For a dict whose tag
// proves it unchanged since the entry was found there (its table is then
// the same): only loads, and the key is compared all the same.
TS_ALWAYS_INLINE inline PyObject* entry_value(PyObject* d, Py_ssize_t index, PyObject* key) noexcept {
    using namespace dict_table;
    const Head* h = str_table(d);
    if (!h || static_cast<size_t>(index) >= static_cast<size_t>(h->nentries)) return nullptr;
    const Entry& e = entries_of(h)[index];
    return e.key == key ? e.value : nullptr;
}

#if defined(TS_DICT_WATCHERS) || defined(TS_DICT_VERSION_COUNTER)
// PyObject_IS_GC without the call: most values are of types without GC.
TS_ALWAYS_INLINE inline bool is_gc(PyObject* o) noexcept {
    PyTypeObject* tp = Py_TYPE(o);
    return PyType_IS_GC(tp) && (!tp->tp_is_gc || tp->tp_is_gc(o));
}

// d[key] = value made as the interpreter's store makes it, for an exact dict
// whose str-only table str_table reads, where entry `index` holds a key
// equal to the str `key` (or the object `own_key`, when given) with a value,
// and no watcher watches `d`.  (Keys are unique: that entry is the one the
// store finds, however the dict changed since it was read.)  Such
// a store (with the GIL) tells no watcher, and under a key the table holds
// it leaves the keys table as it is: it keeps the dict's tracking by the
// collector up (3.12, 3.13; 3.14+ track every dict from its making), and
// when the value is another object it takes the next tag of the
// interpreter's counter (3.12, 3.13; 3.14+ keep none), puts the value in the
// entry and releases the old one, last (that may run code).  All of it is
// read now, so whatever ran since the entry was found is seen.  True when
// made; false, with nothing done, where any of that does not hold (the
// caller stores through the dict).
// Out of line where tags are kept: the walk's pass stays small enough for
// its casts to be inlined (3.12, 3.13); inline where it is the one store of
// the read-again pass (3.14+).
#ifdef TS_DICT_VERSION_COUNTER
#define TS_STORE_IN_ENTRY [[gnu::noinline]]
#else
#define TS_STORE_IN_ENTRY TS_ALWAYS_INLINE
#endif
TS_STORE_IN_ENTRY inline bool store_in_entry(PyObject* d, Py_ssize_t index, const dict_table::StrKey& key,
                                             PyObject* value, PyObject* own_key = nullptr) noexcept {
    using namespace dict_table;
    constexpr uint64_t watcher_bits = 0xff;
#ifdef TS_DICT_VERSION_COUNTER
    if (!dict_counter || (dict_version(d) & watcher_bits)) return false;
#else
    if (reinterpret_cast<PyDictObject*>(d)->_ma_watcher_tag & watcher_bits) return false;
#endif
    const Head* h = str_table(d);
    if (!h || static_cast<size_t>(index) >= static_cast<size_t>(h->nentries)) return false;
    Entry& e = const_cast<Entry*>(entries_of(h))[index];
    PyObject* old = e.value;
    if (!old || (e.key != own_key && !same_str(e.key, key, entry_hash(e)))) return false;
#ifdef TS_DICT_VERSION_COUNTER
    // A str key is nothing the collector follows; a tuple it has let go of
    // holds nothing it follows.
    if (is_gc(value) && !PyObject_GC_IsTracked(d) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)))
        PyObject_GC_Track(d);
    if (old == value) return true;
    // The tag keeps the bits below the step (watchers, an optimiser's count).
    uint64_t tag = (*dict_counter += TS_DICT_VERSION_STEP) | (dict_version(d) & (TS_DICT_VERSION_STEP - 1));
    e.value = Py_NewRef(value);
    set_dict_version(d, tag);
#else
    // 3.14+ track every dict from its making; where one is not tracked, a
    // value the collector follows is stored by the dict's own store.
    if (is_gc(value) && !PyObject_GC_IsTracked(d)) return false;
    if (old == value) return true;
    e.value = Py_NewRef(value);
#endif
    Py_DECREF(old);
    return true;
}

// d[key] = value made as the interpreter's store adds a key, for an exact
// dict whose str-only table str_table reads, that has room for one more
// entry (no resize), does not hold a key equal to the exact str `key`, and
// that no watcher watches: the key and the value go to the next entry, its
// index to the first unused slot of the key's probe (an empty one or one
// left by a deletion, as the interpreter picks it), the table's keys
// version is dropped (the specialised lookups that rely on it then look
// again), the counts move by one, and (3.12, 3.13) the collector's
// tracking is kept up and the dict takes the next tag of the interpreter's
// counter.  Nothing is released and nothing runs.  All of it is read now.
// True when made; false, with nothing done, where any of that does not
// hold (the caller stores through the dict).
TS_STORE_IN_ENTRY inline bool insert_in_table(PyObject* d, const dict_table::StrKey& key, PyObject* value) noexcept {
    using namespace dict_table;
    constexpr uint64_t watcher_bits = 0xff;
    if (!dict_layout.inserts) return false;
#ifdef TS_DICT_VERSION_COUNTER
    if (!dict_counter || (dict_version(d) & watcher_bits)) return false;
#else
    if (reinterpret_cast<PyDictObject*>(d)->_ma_watcher_tag & watcher_bits) return false;
    if (is_gc(value) && !PyObject_GC_IsTracked(d)) return false;  // as in store_in_entry
#endif
    if (key.hash == -1) return false;  // not an exact str (lookup_key)
    TS_ASSERT(PyUnicode_CheckExact(key.str));
    Head* h = const_cast<Head*>(str_table(d));
    // A table of ours alone (the shared empty one has no room either).
    if (!h || h->refcnt != 1 || h->usable <= 0 || h->nentries >= static_cast<Py_ssize_t>(size_of(h))) return false;
    char* indices = const_cast<char*>(indices_of(h));
    const size_t size = size_of(h), width = index_width(h), mask = size - 1;
    Entry* entries = const_cast<Entry*>(entries_of(h));
    // The interpreter's probe: the lookup goes on past slots left by
    // deletions to an empty one (a table with room has one: see str_probe);
    // the new index goes to the first of either.
    size_t i = static_cast<size_t>(key.hash) & mask, slot = SIZE_MAX, perturb = static_cast<size_t>(key.hash);
    for (size_t step = 0;; ++step) {
        if (step == size + 64) return false;
        Py_ssize_t ix =
            width == 1 ? reinterpret_cast<const int8_t*>(indices)[i] : reinterpret_cast<const int16_t*>(indices)[i];
        if (ix < 0) {
            if (slot == SIZE_MAX) slot = i;
            if (ix == -1) break;  // empty: the key is not in the table
        } else if (ix >= h->nentries || same_str(entries[ix].key, key, entry_hash(entries[ix]))) {
            return false;  // held (the dict's own store replaces it), or a table this cannot read
        }
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
#ifdef TS_DICT_VERSION_COUNTER
    // A str key is nothing the collector follows (see store_in_entry).
    if (is_gc(value) && !PyObject_GC_IsTracked(d) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)))
        PyObject_GC_Track(d);
    uint64_t tag = (*dict_counter += TS_DICT_VERSION_STEP) | (dict_version(d) & (TS_DICT_VERSION_STEP - 1));
#endif
    h->version = 0;
    Py_ssize_t at = h->nentries;
    if (width == 1)
        reinterpret_cast<int8_t*>(indices)[slot] = static_cast<int8_t>(at);
    else
        reinterpret_cast<int16_t*>(indices)[slot] = static_cast<int16_t>(at);
    entries[at].key = Py_NewRef(key.str);
    entries[at].value = Py_NewRef(value);
    --h->usable;
    ++h->nentries;
    ++reinterpret_cast<PyDictObject*>(d)->ma_used;
#ifdef TS_DICT_VERSION_COUNTER
    set_dict_version(d, tag);
#endif
    return true;
}
#endif

// Whether what str_lookup found for `key` in `d` is what the dict's own
// lookup finds (debug builds).
inline bool lookup_is_right(PyObject* d, PyObject* key, PyObject* found, Found how) {
    // Only an answer is checked: the dict's own lookup runs no code then
    // (its keys are exact strs), while a table of other keys may run __eq__.
    if (how == Found::unknown) return true;
    PyObject* expected = PyDict_GetItemWithError(d, key);
    if (!expected) PyErr_Clear();
    return how == Found::value ? expected == found : expected == nullptr;
}

// What str_lookup takes for `name`: its hash for an exact str, else -1
// (never found).
inline dict_table::StrKey lookup_key(PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return dict_table::StrKey{name, -1, false};
    Py_hash_t h = PyObject_Hash(name);
    if (h == -1) PyErr_Clear();
    return dict_table::str_key(name, h);
}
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
