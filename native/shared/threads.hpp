// Free-threaded builds (3.13t): whatever another thread may replace is read
// and written the way the interpreter itself does it there.  With the GIL
// every helper here is the plain operation.
#pragma once

#include "compat.hpp"

// A critical section on one object: the interpreter takes the same
// per-object lock around its own changes to dicts and lists, so iterating
// one inside it never sees a half-made change.  With the GIL, the GIL
// already gives that.
#ifdef TS_FREE_THREADED
#define TS_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define TS_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define TS_BEGIN_CRITICAL_SECTION(op) {
#define TS_END_CRITICAL_SECTION() }
#endif

namespace tessaril {

// A word another thread may write, read whole.
template <typename T>
inline T load_relaxed(const T& word) noexcept {
#ifdef TS_FREE_THREADED
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
#else
    return word;
#endif
}

// Lets other threads take references to `v` without a lock.  The
// interpreter's lock-free reads (of an object member, of a dict value) give
// up and take the container's lock when the object's shared count is zero
// and unflagged, as it is while only the thread that made it has referenced
// it: for a declaration's metadata that every construction reads, every
// construction in every other thread would wait for that lock.  The flag the
// interpreter itself sets on weakly referenced objects lets the reads
// proceed; it only changes how the object's last release is merged across
// threads.  Called with a reference held.
inline void share_for_reads(PyObject* v) noexcept {
#ifdef TS_FREE_THREADED
    if (_Py_IsImmortal(v)) return;
    Py_ssize_t shared = _Py_atomic_load_ssize_relaxed(&v->ob_ref_shared);
    while ((shared & _Py_REF_SHARED_FLAG_MASK) == 0 &&
           !_Py_atomic_compare_exchange_ssize(&v->ob_ref_shared, &shared, shared | _Py_REF_MAYBE_WEAKREF)) {
    }
#else
    (void)v;
#endif
}

#ifdef TS_FREE_THREADED
// What the interpreter's dict lookups do before reading a dict they do not
// own without its lock: mark it shared, under its lock, once.  False where
// the interpreter's bit is not known (compat.hpp), and the caller then takes
// the locked path.
inline bool mark_dict_shared(PyObject* d) {
#ifdef TS_DICT_SHARED_BIT
    constexpr uint8_t shared_bit = TS_DICT_SHARED_BIT;
    if (_Py_IsOwnedByCurrentThread(d) || (_Py_atomic_load_uint8_relaxed(&d->ob_gc_bits) & shared_bit)) return true;
    Py_BEGIN_CRITICAL_SECTION(d);
    uint8_t bits = _Py_atomic_load_uint8_relaxed(&d->ob_gc_bits);
    if (!(bits & shared_bit)) _Py_atomic_store_uint8_relaxed(&d->ob_gc_bits, bits | shared_bit);
    Py_END_CRITICAL_SECTION();
    return true;
#else
    (void)d;
    return false;
#endif
}
#endif

// The object member at `offset` of `obj`, which another thread may replace:
// a strong reference, or empty (no exception) when it is unset.  On
// free-threaded builds this is the interpreter's own member read (an
// object member descriptor's), which never takes a reference to an object
// that the member no longer holds.
inline Ref load_member(PyObject* obj, Py_ssize_t offset) {
#ifdef TS_FREE_THREADED
    PyMemberDef def = {"member", Py_T_OBJECT_EX, offset, 0, nullptr};
    PyObject* v = PyMember_GetOne(reinterpret_cast<const char*>(obj), &def);
    if (!v)
        PyErr_Clear();
    else
        share_for_reads(v);
    return Ref::steal(v);
#else
    return Ref::borrow(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset));
#endif
}

// Sets that member to `value` (not null), releasing the old value after
// the store, as the interpreter's member descriptors do: 0 or -1.
[[nodiscard]] inline int store_member(PyObject* obj, Py_ssize_t offset, PyObject* value) {
#ifdef TS_FREE_THREADED
    PyMemberDef def = {"member", Py_T_OBJECT_EX, offset, 0, nullptr};
    return PyMember_SetOne(reinterpret_cast<char*>(obj), &def, value);
#else
    PyObject** p = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    PyObject* old = *p;
    *p = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
#endif
}

// The offset of a member of `obj`, for load_member and store_member.
template <typename Object>
inline Py_ssize_t member_offset(const Object* obj, PyObject* Object::*member) noexcept {
    return reinterpret_cast<const char*>(&(obj->*member)) - reinterpret_cast<const char*>(obj);
}

// The type's own attribute `name` along its MRO, as a strong reference, or
// empty (no exception).  Free-threaded builds: another thread may replace
// the attribute and free the old value, so the lookup takes the reference.
inline Ref type_lookup(PyTypeObject* tp, PyObject* name) {
#ifdef TS_FREE_THREADED
    return Ref::steal(_PyType_LookupRef(tp, name));
#else
    return Ref::borrow(_PyType_Lookup(tp, name));
#endif
}

// Whether a type's version tag currently identifies its namespace and MRO
// (the method cache's own criterion).
inline bool type_tag_valid(PyTypeObject* tp) {
#ifdef TS_TAG_VALID_WHEN_NONZERO
    return load_relaxed(tp->tp_version_tag) != 0;
#else
    return tp->tp_version_tag != 0 && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

}  // namespace tessaril
