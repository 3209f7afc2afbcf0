// The tables of one decoration, and helpers shared by the units.
//
// One call of `model` builds one Tables object.  The functions and accessor
// classes made for the generated class hold it (as their closure), so the
// tables live exactly as long as something of that class does.
#pragma once

#include "function.hpp"
#include "slots.hpp"

#include <initializer_list>

namespace tessaril {

struct Tables {
    PyObject_HEAD
    Context* ctx;
    PyObject* cls;       // the decorated class
    PyObject* metadata;  // the model's keyword metadata
    PyObject* fields;
    PyObject* flat_fields;
    PyObject* compounds;
    PyObject* multi_fields;
    PyObject* basic;
    PyObject* casts;
    PyObject* field_names;             // set
    PyObject* multi_field_components;  // name -> tuple of component keys
    PyObject* proxies;
    // The basic table as (name, declaration, cast) triples, in order; the
    // tables never change after the decoration, so construction walks this.
    Py_ssize_t n_basic;
    PyObject** basic_entries;
    SlotCache data_slot;
    SlotCache compounds_slot;
};

extern PyTypeObject TablesType;

inline Tables* as_tables(PyObject* o) { return reinterpret_cast<Tables*>(o); }

// ---- units' entry points

// module.cpp
bool init_types();
// decorator.cpp
Ref make_model_function(Context* ctx);
// accessors.cpp
bool init_accessor_types();
Ref field_property(Tables* t, PyObject* name, PyObject* cast, PyObject* optional);
Ref make_compound_property_class(Tables* t);
Ref make_multi_value_property_class(Tables* t);
// instance.cpp
Ref make_model_init(Tables* t);
Ref make_model_eq(Tables* t);

// ---- shared helpers

// KeyError(key), wrapping tuples so the key is reported whole.
inline void raise_key_error(PyObject* key) {
    Ref arg = Ref::steal(PyTuple_Pack(1, key));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
}

// Our own table lookup: a missing key raises KeyError(key).
inline Ref table_item(PyObject* table, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(table, key);
    if (!v) {
        if (!PyErr_Occurred()) raise_key_error(key);
        return Ref();
    }
    return Ref::borrow(v);
}

// obj[key] with the exact-dict shortcut.
inline Ref get_item(PyObject* obj, PyObject* key) {
    return Ref::steal(PyObject_GetItem(obj, key));
}

inline bool set_item(PyObject* obj, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(obj)) return PyDict_SetItem(obj, key, value) == 0;
    return PyObject_SetItem(obj, key, value) == 0;
}

// `key in obj`: 1, 0, or -1 on error.
inline int contains(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return PyDict_Contains(obj, key);
    return PySequence_Contains(obj, key);
}

// True when casting `value` runs no code and returns `value` itself: the
// built-in int, str and float return an exact instance of their own type
// unchanged.
inline bool cast_is_identity(PyObject* cast, PyObject* value) {
    PyTypeObject* vt = Py_TYPE(value);
    return (cast == reinterpret_cast<PyObject*>(&PyLong_Type) && vt == &PyLong_Type) ||
           (cast == reinterpret_cast<PyObject*>(&PyUnicode_Type) && vt == &PyUnicode_Type) ||
           (cast == reinterpret_cast<PyObject*>(&PyFloat_Type) && vt == &PyFloat_Type);
}

// Applies a cast, skipping the call where it is the identity; any other
// callable is always called.
inline Ref apply_cast(PyObject* cast, PyObject* value) {
    if (cast_is_identity(cast, value)) return Ref::borrow(value);
    return call1(cast, value);
}

// metadata.get("optional", False), tested for truth: 1, 0 or -1.
inline int metadata_optional(PyObject* metadata) {
    if (PyDict_CheckExact(metadata)) {
        PyObject* v = PyDict_GetItemWithError(metadata, S.optional);
        if (!v) return PyErr_Occurred() ? -1 : 0;
        Ref hold = Ref::borrow(v);
        return PyObject_IsTrue(hold.get());
    }
    Ref get = getattr(metadata, S.get);
    if (!get) return -1;
    Ref r = call2(get.get(), S.optional, Py_False);
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// obj.items(), with the fixed message when obj is None.
inline Ref call_items(PyObject* obj) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return Ref();
    }
    Ref items = getattr(obj, S.items);
    if (!items) return Ref();
    return call0(items.get());
}

// Unpacks exactly two items; the messages of the module's unpacking.
bool unpack2(PyObject* obj, Ref& first, Ref& second);

// Joins text pieces, each formatted as format(piece, "") would.
Ref join_formatted(std::initializer_list<PyObject*> pieces);

}  // namespace tessaril
