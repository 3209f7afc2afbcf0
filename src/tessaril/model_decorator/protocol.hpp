// Object-protocol helpers: attribute and item access, membership, calls and
// unpacking, each behaving as the corresponding interpreter operation.  The
// PyDict_* shortcuts are taken only for exact dicts, where they are that
// operation; a dict subclass gets its own methods called.
#pragma once

#include "compat.hpp"
#include "state.hpp"

#include <cstring>
#include <initializer_list>

namespace tessaril {

// Whether every key of the exact dict `d` is an exact str, read in O(1) off
// its keys table: then looking an exact str up in `d` compares strs only
// and can run no code.  The keys table is the interpreter's own: 3.11+
// keep a kind byte after the reference count and two size bytes ("general"
// is 0); 3.7-3.10 keep the lookup function after the reference count and
// the size, and use one of two functions for str-only tables.  The layout
// is checked on sample dicts at load (dict_layout, state.cpp); where it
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
#if PY_VERSION_HEX >= 0x030B0000
    unsigned char kind = load_relaxed(*reinterpret_cast<const unsigned char*>(keys + sizeof(Py_ssize_t) + 2));
    return kind == 1 || kind == 2;  // str keys, combined or split
#else
    void* lookup;
    std::memcpy(&lookup, keys + 2 * sizeof(Py_ssize_t), sizeof(lookup));
    return lookup == dict_layout.str_lookup[0] || lookup == dict_layout.str_lookup[1];
#endif
}

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

inline Ref call0(PyObject* callable) { return Ref::steal(vcall(callable, nullptr, 0)); }

inline Ref call1(PyObject* callable, PyObject* arg) {
    PyObject* stack[2] = {nullptr, arg};
    return Ref::steal(vcall(callable, stack + 1, 1 | TS_ARGS_OFFSET));
}

inline Ref call2(PyObject* callable, PyObject* a, PyObject* b) {
    PyObject* stack[3] = {nullptr, a, b};
    return Ref::steal(vcall(callable, stack + 1, 2 | TS_ARGS_OFFSET));
}

inline Ref call3(PyObject* callable, PyObject* a, PyObject* b, PyObject* c) {
    PyObject* stack[4] = {nullptr, a, b, c};
    return Ref::steal(vcall(callable, stack + 1, 3 | TS_ARGS_OFFSET));
}

// obj[key]
inline Ref get_item(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// obj[key] = value: 0 or -1.
[[nodiscard]] inline int set_item(PyObject* obj, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(obj)) return PyDict_SetItem(obj, key, value);
    return PyObject_SetItem(obj, key, value);
}

// `key in obj`: 1, 0, or -1.
[[nodiscard]] inline int contains(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return PyDict_Contains(obj, key);
    return PySequence_Contains(obj, key);
}

// obj.get(key), one argument.
inline Ref call_get(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        Ref v;
        int r = dict_get(obj, key, v);
        if (r < 0) return Ref();
        return r ? v : Ref::borrow(Py_None);
    }
    Ref get = getattr(obj, S.get);
    if (!get) return Ref();
    return call1(get.get(), key);
}

// KeyError(key), wrapping tuples so the key is reported whole.
inline void raise_key_error(PyObject* key) {
    Ref arg = Ref::steal(PyTuple_Pack(1, key));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
}

// Unpacks exactly two items into `first` and `second`: 0, or -1 with the
// messages of the module's unpacking.
[[nodiscard]] int unpack2(PyObject* obj, Ref& first, Ref& second);

// Joins text pieces, each formatted as format(piece, "") would.  Every
// piece must be a live object.
Ref join_formatted(PyObject* const* pieces, size_t n);
inline Ref join_formatted(std::initializer_list<PyObject*> pieces) {
    return join_formatted(pieces.begin(), pieces.size());
}

}  // namespace tessaril
