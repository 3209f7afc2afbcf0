// What the units offer each other, and the helpers for the declaration
// protocol that several of them follow.
#pragma once

#include "plant.hpp"
#include "tables.hpp"

#include <type_traits>

namespace tessaril {

// ---- units' entry points

// decorator.cpp
Ref make_model_function(Context* ctx);
// accessors.cpp
[[nodiscard]] int init_accessor_types();
Ref field_property(Tables* t, PyObject* name, PyObject* cast, PyObject* optional);
Ref make_compound_property_class(Tables* t);
Ref make_multi_value_property_class(Tables* t);
// instance.cpp
Ref make_model_init(Tables* t);
Ref make_model_eq(Tables* t);

// ---- the declaration protocol

// The member of an exact native declaration (declarations.hpp), read
// directly, as a strong reference: what getattr would give, since nothing
// can change those classes.  Empty (no exception) for any other object, or
// an unset member: then getattr must be asked.
template <typename Object>
inline Ref native_member(Context* ctx, PyObject* decl, PyObject* Object::*member) {
    const DeclarationsApi* api = ctx->declarations;
    if (!api) return Ref();
    PyTypeObject* tp = Py_TYPE(decl);
    bool exact = std::is_same<Object, FieldObject>::value
                     ? (tp == api->field || tp == api->proxy || tp == api->multi)
                     : std::is_same<Object, MultiFieldObject>::value ? tp == api->multi : tp == api->proxy;
    return exact ? Ref::borrow(reinterpret_cast<Object*>(decl)->*member) : Ref();
}

// decl.<name>, through the member when the declaration is an exact native one.
template <typename Object>
inline Ref declaration_attr(Context* ctx, PyObject* decl, PyObject* name, PyObject* Object::*member) {
    Ref value = native_member(ctx, decl, member);
    return value ? value : getattr(decl, name);
}

inline Ref decl_cast(Context* ctx, PyObject* decl) {
    return declaration_attr(ctx, decl, S.cast, &FieldObject::cast);
}
inline Ref decl_metadata(Context* ctx, PyObject* decl) {
    return declaration_attr(ctx, decl, S.metadata, &FieldObject::metadata);
}
inline Ref decl_proxy(Context* ctx, PyObject* decl) {
    return declaration_attr(ctx, decl, S.proxy, &MultiFieldObject::proxy);
}

// True when casting `value` runs no code and returns `value` itself: the
// built-in int, str and float return an exact instance of their own type
// unchanged (the call would only hand the same object back).
inline bool cast_is_identity(PyObject* cast, PyObject* value) {
    PyTypeObject* vt = Py_TYPE(value);
    return (cast == reinterpret_cast<PyObject*>(&PyLong_Type) && vt == &PyLong_Type) ||
           (cast == reinterpret_cast<PyObject*>(&PyUnicode_Type) && vt == &PyUnicode_Type) ||
           (cast == reinterpret_cast<PyObject*>(&PyFloat_Type) && vt == &PyFloat_Type);
}

// True when `cast(value)` runs no Python code and frees nothing that could:
// a built-in int, float, str or bool applied to an exact built-in scalar
// (None, bool, int, float, str) is computed natively, allocates no object
// the garbage collector tracks, and replacing `value` by the result frees at
// most a built-in scalar.
inline bool cast_runs_no_code(PyObject* cast, PyObject* value) {
    PyTypeObject* vt = Py_TYPE(value);
    bool scalar = vt == &PyUnicode_Type || vt == &PyLong_Type || vt == &PyFloat_Type || vt == &PyBool_Type ||
                  value == Py_None;
    return scalar && (cast == reinterpret_cast<PyObject*>(&PyLong_Type) ||
                      cast == reinterpret_cast<PyObject*>(&PyFloat_Type) ||
                      cast == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
                      cast == reinterpret_cast<PyObject*>(&PyBool_Type));
}

// cast(value) for a built-in int, float, str or bool and an exact built-in
// scalar (cast_runs_no_code): computed by the very functions the type's
// constructor calls for one positional argument (int: PyNumber_Long; float:
// PyFloat_FromString for an exact str, else PyNumber_Float; str:
// PyObject_Str; bool: the truth test), so the result and every error are
// the constructor's own, without the call through the type.  Nothing can
// observe the difference: no Python code runs either way, and the
// interpreter reports calls to profilers and monitors only from bytecode.
inline Ref builtin_cast(PyObject* cast, PyObject* value) {
    if (cast == reinterpret_cast<PyObject*>(&PyLong_Type)) return Ref::steal(PyNumber_Long(value));
    if (cast == reinterpret_cast<PyObject*>(&PyFloat_Type))
        return Ref::steal(PyUnicode_CheckExact(value) ? PyFloat_FromString(value) : PyNumber_Float(value));
    if (cast == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return Ref::steal(PyObject_Str(value));
    int truth = PyObject_IsTrue(value);
    return truth < 0 ? Ref() : Ref::borrow(truth ? Py_True : Py_False);
}

// cast(value): no call where the cast is the identity, the constructor's
// own computation for a built-in cast of a built-in scalar, else the call.
inline Ref apply_cast(PyObject* cast, PyObject* value) {
    if (cast_is_identity(cast, value)) return Ref::borrow(value);
    if (cast_runs_no_code(cast, value)) return builtin_cast(cast, value);
    Ref result = call1(cast, value);
    planted_swallow(result, value);
    return result;
}

// metadata.get("optional", False), tested for truth: 1, 0 or -1.
[[nodiscard]] inline int metadata_optional(PyObject* metadata) {
    if (PyDict_CheckExact(metadata)) {
        Ref v;
        int r = dict_get(metadata, S.optional, v);
        return r <= 0 ? r : PyObject_IsTrue(v.get());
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

}  // namespace tessaril
