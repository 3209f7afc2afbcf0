// An instance's storage slots, `_data` and `_compounds`, read and written
// the way getattr/setattr would.  While the instance's type keeps the
// generic attribute functions and resolves the name to a slot member
// descriptor of that type, the slot is read at its offset; anything else
// (a subclass or class attribute shadowing the slot, a custom
// __getattribute__ or __setattr__, an unrelated object) takes
// getattr/setattr.
//
// Where version tags are unique (3.11+, see compat.hpp) a SlotCache
// remembers the offset for the tag of the type last resolved, so a hit
// costs one comparison.  Tag and offset share one word, so a reader never
// sees the tag of one type with the offset of another.
#pragma once

#include "compat.hpp"

#include <atomic>
#include <cstdint>
#include <structmember.h>

#if PY_VERSION_HEX >= 0x030C0000
#define TS_T_OBJECT_EX Py_T_OBJECT_EX
#define TS_READONLY Py_READONLY
#else
#define TS_T_OBJECT_EX T_OBJECT_EX
#define TS_READONLY READONLY
#endif

namespace tessaril {

class SlotCache {
public:
    // Where the slot sits in an instance of `tp`, or -1 if not known.
    Py_ssize_t lookup(PyTypeObject* tp) const noexcept {
#ifdef TS_TAGS_UNIQUE
        uint64_t e = entry_.load(std::memory_order_relaxed);
        if (e && type_tag_valid(tp) && static_cast<uint32_t>(e >> 32) == tp->tp_version_tag)
            return static_cast<Py_ssize_t>(e & 0xffffffffu);
#else
        (void)tp;
#endif
        return -1;
    }
    void remember(PyTypeObject* tp, Py_ssize_t offset) noexcept {
#ifdef TS_TAGS_UNIQUE
        if (type_tag_valid(tp) && offset > 0 && offset < 0x7fffffff)
            entry_.store((static_cast<uint64_t>(tp->tp_version_tag) << 32) | static_cast<uint64_t>(offset),
                         std::memory_order_relaxed);
#else
        (void)tp;
        (void)offset;
#endif
    }

private:
    std::atomic<uint64_t> entry_{0};
};

// The writable object slot `name` of obj's type, if getattr/setattr of
// `name` on obj would go straight to it; null otherwise.  Runs no code.
inline PyMemberDef* storage_member(PyObject* obj, PyObject* name, bool for_set) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (for_set ? tp->tp_setattro != PyObject_GenericSetAttr : tp->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    PyObject* d = _PyType_Lookup(tp, name);
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type || !PyObject_TypeCheck(obj, PyDescr_TYPE(d)))
        return nullptr;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    if (m->type != TS_T_OBJECT_EX || (m->flags & TS_READONLY)) return nullptr;
    return m;
}

inline PyObject** slot_at(PyObject* obj, Py_ssize_t offset) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// What getattr(obj, name) would give for a storage slot, as a borrowed
// pointer, when it can be read without running code; null otherwise (no
// exception: getattr must then be asked).
inline PyObject* peek_storage(PyObject* obj, PyObject* name, SlotCache* cache) {
    Py_ssize_t offset = cache ? cache->lookup(Py_TYPE(obj)) : -1;
    if (offset < 0) {
        PyMemberDef* m = storage_member(obj, name, false);
        if (!m) return nullptr;
        offset = m->offset;
        if (cache) cache->remember(Py_TYPE(obj), offset);
    }
    return *slot_at(obj, offset);
}

// getattr(obj, name) for a storage slot.
inline Ref get_storage(PyObject* obj, PyObject* name, SlotCache* cache = nullptr) {
    if (PyObject* v = peek_storage(obj, name, cache)) return Ref::borrow(v);
    // Not a plain slot, or an empty one: getattr gives the value or the
    // interpreter's own AttributeError.
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// setattr(obj, name, value) for a storage slot: 0 or -1.
[[nodiscard]] inline int set_storage(PyObject* obj, PyObject* name, PyObject* value, SlotCache* cache = nullptr) {
    Py_ssize_t offset = cache ? cache->lookup(Py_TYPE(obj)) : -1;
    if (offset < 0) {
        PyMemberDef* m = storage_member(obj, name, true);
        if (!m) return PyObject_SetAttr(obj, name, value);
        offset = m->offset;
        if (cache) cache->remember(Py_TYPE(obj), offset);
    }
    PyObject** p = slot_at(obj, offset);
    PyObject* old = *p;
    *p = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

}  // namespace tessaril
