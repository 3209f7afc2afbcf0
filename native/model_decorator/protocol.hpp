// Object-protocol helpers: attribute and item access, membership, calls and
// unpacking, each behaving as the corresponding interpreter operation.  The
// PyDict_* shortcuts are taken only for exact dicts, where they are that
// operation; a dict subclass gets its own methods called.
#pragma once

#include "dicts.hpp"
#include "unpack.hpp"
#include "state.hpp"

#include <cstring>
#include <initializer_list>

namespace tessaril {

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

// table[name] for one of a decoration's own tables (a dict): a name it
// does not hold raises KeyError(name).
inline Ref table_get(PyObject* table, PyObject* name) {
    Ref v;
    int r = dict_get(table, name, v);
    if (r == 0) raise_key_error(name);
    return v;
}

// Unpacks exactly two items into `first` and `second`: 0, or -1 with the
// messages of the module's unpacking (those of a compound cast's result).
[[nodiscard]] int unpack2(PyObject* obj, Ref& first, Ref& second);

// The same unpacking with the interpreter's own messages (unpack_pair,
// shared/unpack.hpp): for the items the decorator reads from a namespace's
// or a flat_fields result's items(), which the ordinary reading unpacks so.

// Joins text pieces, each formatted as format(piece, "") would.  Every
// piece must be a live object.
Ref join_formatted(PyObject* const* pieces, size_t n);
inline Ref join_formatted(std::initializer_list<PyObject*> pieces) {
    return join_formatted(pieces.begin(), pieces.size());
}

}  // namespace tessaril
