// Reading a field declaration as the declaration protocol does: `cast`,
// `metadata` and `proxy`, the truth of `metadata.get("optional", False)`,
// and `items()` of the mappings the decorator walks.
#pragma once

#include "tables.hpp"

#include <type_traits>

namespace tessaril {

// The member of an exact native declaration (declarations.hpp), read
// directly, as a strong reference: what getattr would give, since nothing
// can change those classes.  Empty (no exception) for any other object, or
// an unset member: then getattr must be asked.
template <typename Object>
inline bool is_native(Context* ctx, PyObject* decl) {
    const DeclarationsApi* api = ctx->declarations;
    if (!api) return false;
    PyTypeObject* tp = Py_TYPE(decl);
    return std::is_same<Object, FieldObject>::value        ? (tp == api->field || tp == api->proxy || tp == api->multi)
           : std::is_same<Object, MultiFieldObject>::value ? tp == api->multi
                                                           : tp == api->proxy;
}

template <typename Object>
inline Ref native_member(Context* ctx, PyObject* decl, PyObject* Object::*member) {
    if (!is_native<Object>(ctx, decl)) return Ref();
    // Another thread may assign the attribute meanwhile (free-threaded builds).
    return load_member(decl, member_offset(reinterpret_cast<Object*>(decl), member));
}

// Whether that member currently holds `expected` (compared, not referenced).
template <typename Object>
inline bool native_member_is(Context* ctx, PyObject* decl, PyObject* Object::*member, PyObject* expected) {
    return is_native<Object>(ctx, decl) && load_relaxed(reinterpret_cast<Object*>(decl)->*member) == expected;
}

// decl.<name>, through the member when the declaration is an exact native one.
template <typename Object>
inline Ref declaration_attr(Context* ctx, PyObject* decl, PyObject* name, PyObject* Object::*member) {
    Ref value = native_member(ctx, decl, member);
    return value ? value : getattr(decl, name);
}

inline Ref decl_cast(Context* ctx, PyObject* decl) { return declaration_attr(ctx, decl, S.cast, &FieldObject::cast); }
inline Ref decl_metadata(Context* ctx, PyObject* decl) {
    return declaration_attr(ctx, decl, S.metadata, &FieldObject::metadata);
}
inline Ref decl_proxy(Context* ctx, PyObject* decl) {
    return declaration_attr(ctx, decl, S.proxy, &MultiFieldObject::proxy);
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
