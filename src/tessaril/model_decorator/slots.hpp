// Native slots for the classes the module makes with `type()`.
//
// The classes keep our functions under `__init__`, `__get__`, `__set__` and
// `__eq__`, so `type()` gives them the interpreter's generic slots, which
// look the dunder up and call it through the interpreter on every use.  We
// replace those slots by native ones that look the same dunder up on the
// type (the method cache makes that cheap) and, when it is still one of our
// functions, enter it directly; anything else goes to the generic slot.  A
// later assignment of the dunder on the class makes the interpreter put its
// generic slot back, so user code always sees the documented behaviour.
//
// get_slot/set_slot read and write an instance's storage slot the way
// getattr/setattr would, at the slot's offset while the instance's type
// still resolves the name to a slot member descriptor.
#pragma once

#include "compat.hpp"

#include <initializer_list>
#include <structmember.h>
#include <utility>

namespace tessaril {

enum SlotMask : unsigned {
    SLOT_INIT = 1,
    SLOT_GET = 2,
    SLOT_SET = 4,
    SLOT_EQ = 8,
};

// type(name, (), {"__module__": ..., "__qualname__": qualname, **items}),
// with the native slots in `mask` installed.
Ref make_class(PyObject* name, PyObject* qualname,
               std::initializer_list<std::pair<PyObject*, PyObject*>> items, unsigned mask);

inline PyMemberDef* slot_member(PyObject* obj, PyObject* name, bool for_set) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (for_set ? tp->tp_setattro != PyObject_GenericSetAttr
                : tp->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    PyObject* d = _PyType_Lookup(tp, name);
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type || !PyObject_TypeCheck(obj, PyDescr_TYPE(d)))
        return nullptr;
    return reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
}

// Where a storage slot sat for the type last seen.  Valid while that type
// keeps its version tag: any change to the type or its bases (a shadowing
// attribute, a new __getattribute__/__setattr__) gives it a new tag.
struct SlotCache {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    Py_ssize_t offset = 0;
};

inline PyObject** cached_slot(PyObject* obj, const SlotCache* cache) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (cache && tp == cache->type && tp->tp_version_tag == cache->tag && type_tag_valid(tp))
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + cache->offset);
    return nullptr;
}

inline void remember_slot(PyObject* obj, PyMemberDef* m, SlotCache* cache) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (cache && m->type == T_OBJECT_EX && !(m->flags & READONLY) && type_tag_valid(tp)) {
        cache->type = tp;
        cache->tag = tp->tp_version_tag;
        cache->offset = m->offset;
    }
}

// getattr(obj, name) for a storage slot.
inline Ref get_slot(PyObject* obj, PyObject* name, SlotCache* cache = nullptr) {
    if (PyObject** p = cached_slot(obj, cache)) {
        if (*p) return Ref::borrow(*p);
    }
    if (PyMemberDef* m = slot_member(obj, name, false)) {
        remember_slot(obj, m, cache);
        return Ref::steal(PyMember_GetOne(reinterpret_cast<const char*>(obj), m));
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// setattr(obj, name, value) for a storage slot.
inline bool set_slot(PyObject* obj, PyObject* name, PyObject* value, SlotCache* cache = nullptr) {
    if (PyObject** p = cached_slot(obj, cache)) {
        PyObject* old = *p;
        *p = Py_NewRef(value);
        Py_XDECREF(old);
        return true;
    }
    if (PyMemberDef* m = slot_member(obj, name, true)) {
        remember_slot(obj, m, cache);
        return PyMember_SetOne(reinterpret_cast<char*>(obj), m, value) == 0;
    }
    return PyObject_SetAttr(obj, name, value) == 0;
}

}  // namespace tessaril
