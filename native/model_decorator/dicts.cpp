// The load-time checks behind dicts.hpp.
#include "dicts.hpp"

#include <initializer_list>
#include <utility>

namespace tessaril {

DictLayout dict_layout;

// Fills dict_layout from sample dicts: 0, or -1 with an exception set.
static int probe_dict_layout() {
    dict_layout = DictLayout{false, {nullptr, nullptr}};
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
        std::memcpy(&f, reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys) +
                            2 * sizeof(Py_ssize_t), sizeof(f));
        return f;
    };
    dict_layout.str_lookup[0] = lookup_of(str_only.get());
    dict_layout.str_lookup[1] = lookup_of(with_deletion.get());
#endif
    dict_layout.known = true;
    bool consistent = keys_are_exact_str(str_only.get()) && keys_are_exact_str(with_deletion.get()) &&
                      !keys_are_exact_str(general.get()) && !keys_are_exact_str(turned.get());
    if (!consistent) dict_layout = DictLayout{false, {nullptr, nullptr}};
    return 0;
}

#ifdef TS_DICT_VERSIONS
bool dict_versions_known = false;

// Whether the interpreter's dict tag counter advances by
// TS_DICT_VERSION_STEP: three changes of a new dict in a row must each get
// the next tag.  Where they do not, the shortcut that relies on it is not
// taken.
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
    return 0;
}
#else
static int probe_dict_versions() { return 0; }
#endif

int init_dicts() { return probe_dict_layout() < 0 || probe_dict_versions() < 0 ? -1 : 0; }


}  // namespace tessaril
