// The load-time checks behind dicts.hpp.
#include "dicts.hpp"

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tessaril {

DictLayout dict_layout;

#ifdef TS_DICT_DIRECT
PyObject* dict_table::str_probe(const Head* h, const StrKey& key, Py_ssize_t& hint, Found& how,
                                PyObject** entry_key) noexcept {
    Py_hash_t hash = key.hash;
    const char* indices = indices_of(h);
    const Entry* entries = entries_of(h);
    size_t size = size_of(h), width = index_width(h);
    Py_ssize_t used = h->nentries;
    size_t mask = size - 1, i = static_cast<size_t>(hash) & mask, perturb = static_cast<size_t>(hash);
    // The interpreter keeps an empty slot in every table, which this probe
    // sequence reaches within `size` steps once `perturb` is spent.
    for (size_t step = 0; step < size + 64; ++step) {
        Py_ssize_t ix = index_at(indices, width, i);
        if (ix == -1) {
            how = Found::absent;
            return nullptr;
        }
        if (ix >= used) return nullptr;
        if (ix >= 0) {
            const Entry& e = entries[ix];
            if (same_str(e.key, key, entry_hash(e))) {
                if (!e.value) return nullptr;
                hint = ix;
                how = Found::value;
                if (entry_key) *entry_key = e.key;
                return e.value;
            }
        }
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
    return nullptr;
}

// Whether str_lookup agrees with the interpreter on sample dicts of one-
// and two-byte index tables, with deleted entries, looked up with
// equal strs that are not the keys themselves, present and absent, with
// good and bad hints; and refuses a table of other keys and a split one.
// Sets dict_layout.direct: 0, or -1 with an exception set.
static int probe_direct_lookup() {
    dict_layout.direct = false;
    if (!dict_layout.known) return 0;
    dict_layout.direct = true;
    bool agrees = true;
    for (long count : {5L, 200L}) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return -1;
        for (long i = 0; i < count + 3; ++i) {
            Ref k = Ref::steal(PyUnicode_FromFormat("key %ld", i));
            if (!k || PyDict_SetItem(d.get(), k.get(), k.get()) < 0) return -1;
        }
        for (long i = count; i < count + 3; ++i) {
            Ref k = Ref::steal(PyUnicode_FromFormat("key %ld", i));
            if (!k || PyDict_DelItem(d.get(), k.get()) < 0) return -1;
        }
        for (long i = 0; i < count + 5 && agrees; i += i < 10 ? 1 : 97) {
            Ref k = Ref::steal(PyUnicode_FromFormat("key %ld", i));
            if (!k) return -1;
            dict_table::StrKey key = lookup_key(k.get());
            PyObject* expected = PyDict_GetItemWithError(d.get(), k.get());
            if (!expected && PyErr_Occurred()) return -1;
            for (Py_ssize_t hint : {Py_ssize_t{-1}, Py_ssize_t{0}, Py_ssize_t{i}, Py_ssize_t{count + 1}}) {
                Found how;
                PyObject* got = str_lookup(d.get(), key, hint, how);
                agrees = agrees && got == expected && how == (expected ? Found::value : Found::absent);
            }
        }
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref general = Ref::steal(PyDict_New());
    if (!one || !general || PyDict_SetItem(general.get(), S.name, one.get()) < 0 ||
        PyDict_SetItem(general.get(), one.get(), one.get()) < 0)
        return -1;
    Found how;
    Py_ssize_t hint = 0;
    agrees = agrees && !str_lookup(general.get(), lookup_key(S.name), hint, how) && how == Found::unknown;
    dict_layout.direct = agrees;
    return 0;
}
#else
static int probe_direct_lookup() { return 0; }
#endif

// Fills dict_layout from sample dicts: 0, or -1 with an exception set.
static int probe_dict_layout() {
    dict_layout = DictLayout{false, {nullptr, nullptr}, false, false, false};
    // {"name": 1}; {"cast": 1} after a deletion; {1: 1}; {"name": 1, 1: 1}
    auto sample = [](std::initializer_list<std::pair<PyObject*, PyObject*>> items, PyObject* deleted) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return d;
        for (const auto& item : items)
            if (PyDict_SetItem(d.get(), item.first, item.second) < 0) return Ref();
        if (deleted && PyDict_DelItem(d.get(), deleted) < 0) return Ref();
        return d;
    };
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return -1;
    PyObject* v = one.get();
    Ref str_only = sample({{S.name, v}}, nullptr);
    if (!str_only) return -1;
    Ref with_deletion = sample({{S.name, v}, {S.cast, v}}, S.name);
    if (!with_deletion) return -1;
    Ref general = sample({{v, v}}, nullptr);
    if (!general) return -1;
    Ref turned = sample({{S.name, v}, {v, v}}, nullptr);
    if (!turned) return -1;
#ifndef TS_DICT_KEYS_KIND
    auto lookup_of = [](PyObject* d) {
        void* f;
        std::memcpy(&f,
                    reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys) + 2 * sizeof(Py_ssize_t),
                    sizeof(f));
        return f;
    };
    dict_layout.str_lookup[0] = lookup_of(str_only.get());
    dict_layout.str_lookup[1] = lookup_of(with_deletion.get());
#endif
    dict_layout.known = true;
    bool consistent = keys_are_exact_str(str_only.get()) && keys_are_exact_str(with_deletion.get()) &&
                      !keys_are_exact_str(general.get()) && !keys_are_exact_str(turned.get());
    if (!consistent) dict_layout = DictLayout{false, {nullptr, nullptr}, false, false, false};
    return probe_direct_lookup();
}

#ifdef TS_DICT_VERSIONS
bool dict_versions_known = false;

// Whether the interpreter's dict tag counter advances by
// TS_DICT_VERSION_STEP: three changes of a new dict in a row must each get
// the next tag.  Where they do not, the shortcut that relies on it is not
// taken.
#ifdef TS_DICT_VERSION_COUNTER
extern "C" size_t ts_dict_version_counter_offset(void);
uint64_t* dict_counter = nullptr;

// Whether the field version_counter.c names holds the newest tag given out
// and moves by the step with every change of a dict, on a sample dict: only
// then do stores of our own take tags from it.  0, or -1.
static int probe_dict_counter() {
    dict_counter = nullptr;
    size_t offset = ts_dict_version_counter_offset();
    if (!offset || !dict_versions_known) return 0;
    auto* counter = reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(PyInterpreterState_Get()) + offset);
    Ref d = Ref::steal(PyDict_New());
    if (!d) return -1;
    bool moves = true;
    for (PyObject* value : {Py_True, Py_False, Py_None}) {
        uint64_t before = *counter;
        if (PyDict_SetItem(d.get(), S.name, value) < 0) return -1;
        moves = moves && *counter == before + TS_DICT_VERSION_STEP && dict_version(d.get()) == *counter;
    }
    if (moves) dict_counter = counter;
    return 0;
}
#endif

static int probe_dict_versions() {
    dict_versions_known = false;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return -1;
    uint64_t tag = dict_version(d.get());
    bool steady = true;
    for (PyObject* value : {Py_True, Py_False, Py_None}) {
        if (PyDict_SetItem(d.get(), S.name, value) < 0) return -1;
        uint64_t now = dict_version(d.get());
        steady = steady && (tag & (TS_DICT_VERSION_STEP - 1)) == 0 && now == tag + TS_DICT_VERSION_STEP;
        tag = now;
    }
    dict_versions_known = steady;
#ifdef TS_DICT_VERSION_COUNTER
    return probe_dict_counter();
#else
    return 0;
#endif
}
#elif defined(TS_DICT_WATCHERS)
DictWatch dict_watch{-1, 1};

// Runs before each change of a watched dict (and its deallocation, which
// cannot happen to a dict a table still holds).  Never fails.
static int dict_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++dict_watch.count;
    return 0;
}

void watch_dict(PyObject* d) noexcept {
    if (dict_watch.id < 0 || !PyDict_CheckExact(d) || watched(d)) return;
    if (PyDict_Watch(dict_watch.id, d) < 0) PyErr_Clear();
}

// Takes a watcher id once per process; where all are taken, every mark is
// 0 and the shortcuts that need one are not taken.
static int probe_dict_versions() {
    if (dict_watch.id >= 0) return 0;
    int id = PyDict_AddWatcher(dict_changed);
    if (id < 0) PyErr_Clear();
    dict_watch.id = id;
    return 0;
}
#else
static int probe_dict_versions() { return 0; }
#endif

#if defined(TS_DICT_WATCHERS) || defined(TS_DICT_VERSION_COUNTER)
// What the dict's own store leaves and insert_in_table must leave alike:
// the count, the table's sizes, kind, keys version, room and entries used,
// its index slots, and its entries (the tag differs by design).
static bool same_tables(PyObject* a, PyObject* b) {
    using namespace dict_table;
    auto* da = reinterpret_cast<PyDictObject*>(a);
    auto* db = reinterpret_cast<PyDictObject*>(b);
    const Head* ha = reinterpret_cast<const Head*>(da->ma_keys);
    const Head* hb = reinterpret_cast<const Head*>(db->ma_keys);
    if (da->ma_used != db->ma_used || ha->log2_size != hb->log2_size || ha->log2_index_bytes != hb->log2_index_bytes ||
        ha->kind != hb->kind || ha->version != hb->version || ha->usable != hb->usable ||
        ha->nentries != hb->nentries || PyObject_GC_IsTracked(a) != PyObject_GC_IsTracked(b))
        return false;
    if (std::memcmp(indices_of(ha), indices_of(hb), size_t{1} << ha->log2_index_bytes) != 0) return false;
    for (Py_ssize_t i = 0; i < ha->nentries; ++i)
        if (entries_of(ha)[i].key != entries_of(hb)[i].key || entries_of(ha)[i].value != entries_of(hb)[i].value)
            return false;
    return true;
}

// Whether insert_in_table adds keys to sample dicts as the dict's own store
// adds them to their twins, key after key until each table is full: tables
// of one- and two-byte indices, with deleted entries, and a keys version
// that must be dropped.  Sets dict_layout.inserts: 0, or -1 with an
// exception set.
static int probe_inserts() {
    dict_layout.inserts = false;
    if (!dict_layout.direct) return 0;
    dict_layout.inserts = true;
    bool same = true;
    for (long count : {3L, 150L}) {
        Ref a = Ref::steal(PyDict_New()), b = Ref::steal(PyDict_New());
        if (!a || !b) return -1;
        std::vector<Ref> keys;
        for (long i = 0; i < count + 40; ++i) {
            Ref k = Ref::steal(PyUnicode_FromFormat("key %ld", i));
            if (!k) return -1;
            keys.push_back(std::move(k));
        }
        for (long i = 0; i < count + 2; ++i)
            if (PyDict_SetItem(a.get(), keys[i].get(), keys[i].get()) < 0 ||
                PyDict_SetItem(b.get(), keys[i].get(), keys[i].get()) < 0)
                return -1;
        for (long i = 1; i < count + 2; i += 2)
            if (PyDict_DelItem(a.get(), keys[i].get()) < 0 || PyDict_DelItem(b.get(), keys[i].get()) < 0) return -1;
        for (PyObject* d : {a.get(), b.get()})
            reinterpret_cast<dict_table::Head*>(reinterpret_cast<PyDictObject*>(d)->ma_keys)->version = 7;
        bool added = false;
        for (long i = count + 2; same && i < count + 40; ++i) {
            PyObject* k = keys[i].get();
            if (PyDict_SetItem(a.get(), k, k) < 0) return -1;
            bool made = insert_in_table(b.get(), lookup_key(k), k);
            if (!made && PyDict_SetItem(b.get(), k, k) < 0) return -1;
            added = added || made;
            same = same_tables(a.get(), b.get());
        }
        same = same && added;
    }
    dict_layout.inserts = same;
    return 0;
}
#else
static int probe_inserts() { return 0; }
#endif

int init_dicts() {
    if (probe_dict_layout() < 0 || probe_dict_versions() < 0 || probe_inserts() < 0) return -1;
    dict_layout.probed = true;
    return 0;
}

}  // namespace tessaril
