// An instance's storage slots, `_data` and `_compounds`, read and written
// the way getattr/setattr would.  While the instance's type keeps the
// generic attribute functions and resolves the name to a slot member
// descriptor of that type, the slot is read at its offset; anything else
// (a subclass or class attribute shadowing the slot, a custom
// __getattribute__ or __setattr__, an unrelated object) takes
// getattr/setattr.
//
// A SlotCache remembers the offset for one type, keyed by something that
// names one state of that type and is never reused: its version tag from
// 3.11 on (see compat.hpp), and before that the version of its own dict
// (PEP 509 versions are unique over all dicts and changes, and the slot
// descriptor sits in the type's own dict, which comes first in its MRO).
// The attribute-function check is repeated on every hit, as assigning
// `__bases__` can change it without touching the type's own dict.
#pragma once

#include "plant.hpp"
#include "protocol.hpp"
#include "threads.hpp"

#include <atomic>
#include <cstdint>
#include <structmember.h>

namespace tessaril {

inline bool generic_access(PyTypeObject* tp, bool for_set) {
    return for_set ? load_relaxed(tp->tp_setattro) == PyObject_GenericSetAttr
                   : load_relaxed(tp->tp_getattro) == PyObject_GenericGetAttr;
}

class SlotCache {
public:
    // Where the slot sits in an instance of `tp`, or -1 if not known.
    // `matched` (if given) is set to the state of `tp` the hit is for.
    Py_ssize_t lookup(PyTypeObject* tp, bool for_set, uint64_t* matched = nullptr) const noexcept {
#ifdef TS_TAGS_UNIQUE
        // Tag and offset share one word, so a reader never sees the tag of
        // one type with the offset of another.  The empty entry (0) matches
        // no valid tag: a valid tag is nonzero.
        uint64_t e = entry_.load(std::memory_order_relaxed);
        uint32_t tag = load_relaxed(tp->tp_version_tag);
        if (type_tag_valid(tp) && (planted_stale_cache() ? e != 0 : static_cast<uint32_t>(e >> 32) == tag) &&
            generic_access(tp, for_set)) {
            if (matched) *matched = tag;
            return static_cast<Py_ssize_t>(e & 0xffffffffu);
        }
#else
        PyObject* d = tp->tp_dict;
        if (version_ && d &&
            (planted_stale_cache() || reinterpret_cast<PyDictObject*>(d)->ma_version_tag == version_) &&
            generic_access(tp, for_set) && PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VERSION_TAG)) {
            if (matched) *matched = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
            return offset_;
        }
#endif
        return -1;
    }
    // What identifies the state of `tp` now (0: nothing), read before the
    // lookup whose result is to be remembered: if the type changes during
    // or after the lookup, the stamp no longer matches and the result is
    // never used.
    static uint64_t stamp(PyTypeObject* tp) noexcept {
#ifdef TS_TAGS_UNIQUE
        return type_tag_valid(tp) ? load_relaxed(tp->tp_version_tag) : 0;
#else
        PyObject* d = tp->tp_dict;
        return d && PyDict_CheckExact(d) ? reinterpret_cast<PyDictObject*>(d)->ma_version_tag : 0;
#endif
    }
    // `descr`, the slot descriptor `name` resolved to on `tp` in a lookup
    // made after `stamp` was taken, sits at `offset`.
    void remember(PyTypeObject* tp, uint64_t stamp, PyObject* name, PyObject* descr, Py_ssize_t offset) noexcept {
#ifdef TS_TAGS_UNIQUE
        (void)name;
        (void)descr;
        if (stamp && stamp == SlotCache::stamp(tp) && offset > 0 && offset < 0x7fffffff)
            entry_.store((stamp << 32) | static_cast<uint64_t>(offset), std::memory_order_relaxed);
#else
        // Only a descriptor of the type's own dict, looked up there with no
        // code run (str keys only), and only where that dict comes first in
        // the MRO: a class made by `type` itself, whose MRO the interpreter
        // keeps (a custom mro() can put other classes first, and makes the
        // interpreter drop the type's version tag for good).
        PyObject* d = tp->tp_dict;
        if (!stamp || !d || !PyDict_CheckExact(d) || Py_TYPE(tp) != &PyType_Type ||
            !PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VERSION_TAG) || !keys_are_exact_str(d))
            return;
        PyObject* own = PyDict_GetItemWithError(d, name);
        if (own != descr || reinterpret_cast<PyDictObject*>(d)->ma_version_tag != stamp) {
            PyErr_Clear();
            return;
        }
        version_ = stamp;
        offset_ = offset;
#endif
    }

private:
#ifdef TS_TAGS_UNIQUE
    std::atomic<uint64_t> entry_{0};
#else
    uint64_t version_ = 0;
    Py_ssize_t offset_ = 0;
#endif
};

// The writable object slot descriptor `name` of obj's type, if getattr or
// setattr of `name` on obj would go straight to it; empty otherwise.  Runs
// no code.
inline Ref storage_descriptor(PyObject* obj, PyObject* name, bool for_set) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!generic_access(tp, for_set)) return Ref();
    Ref d = type_lookup(tp, name);
    if (!d || Py_TYPE(d.get()) != &PyMemberDescr_Type || !PyObject_TypeCheck(obj, PyDescr_TYPE(d.get()))) return Ref();
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member;
    if (m->type != TS_T_OBJECT_EX || (m->flags & TS_READONLY)) return Ref();
    return d;
}

inline Py_ssize_t descriptor_offset(const Ref& d) {
    return reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member->offset;
}

// Whether a cache hit for state `hit` of obj's class names the slot the
// descriptor lookup finds: compared only while the class stays in that
// state (debug builds).
inline bool hit_is_right(PyObject* obj, PyObject* name, bool for_set, uint64_t hit, Py_ssize_t offset) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (SlotCache::stamp(tp) != hit) return true;
    Ref d = storage_descriptor(obj, name, for_set);
    return (d && descriptor_offset(d) == offset) || SlotCache::stamp(tp) != hit;
}

// The offset of the storage slot `name` on obj, or -1 when getattr/setattr
// must be asked.
inline Py_ssize_t storage_offset(PyObject* obj, PyObject* name, SlotCache* cache, bool for_set) {
    PyTypeObject* tp = Py_TYPE(obj);
    uint64_t hit = 0;
    Py_ssize_t offset = cache ? cache->lookup(tp, for_set, &hit) : -1;
    if (offset >= 0) {
        // A hit names the slot the descriptor lookup would find, as long as
        // the class is in the state the hit was for (another thread may
        // change it at any moment, free-threaded builds).
        TS_ASSERT(hit_is_right(obj, name, for_set, hit, offset));
        return offset;
    }
    uint64_t stamp = cache ? SlotCache::stamp(tp) : 0;
    Ref d = storage_descriptor(obj, name, for_set);
    if (!d) return -1;
    offset = descriptor_offset(d);
    if (cache) cache->remember(tp, stamp, name, d.get(), offset);
    return offset;
}

// What peek_storage gives: with the GIL, a borrowed pointer, valid until
// code runs; on free-threaded builds, where another thread may assign the
// slot at any time, a strong reference.
#ifdef TS_FREE_THREADED
using Peek = Ref;
#else
class Peek {
public:
    Peek() noexcept = default;
    static Peek borrow(PyObject* p) noexcept {
        Peek r;
        r.p_ = p;
        return r;
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};
#endif

// What getattr(obj, name) would give for a storage slot, when it can be
// read without running code; empty otherwise (no exception: getattr must
// then be asked).
inline Peek peek_storage(PyObject* obj, PyObject* name, SlotCache* cache) {
    Py_ssize_t offset = storage_offset(obj, name, cache, false);
    if (offset < 0) return Peek();
#ifdef TS_FREE_THREADED
    return load_member(obj, offset);
#else
    return Peek::borrow(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset));
#endif
}

inline Ref own(Peek p) {
#ifdef TS_FREE_THREADED
    return p;
#else
    return Ref::borrow(p.get());
#endif
}

// getattr(obj, name) for a storage slot.
inline Ref get_storage(PyObject* obj, PyObject* name, SlotCache* cache = nullptr) {
    if (Peek v = peek_storage(obj, name, cache)) return own(std::move(v));
    // Not a plain slot, or an empty one: getattr gives the value or the
    // interpreter's own AttributeError.
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// setattr(obj, name, value) for a storage slot: 0 or -1.
[[nodiscard]] inline int set_storage(PyObject* obj, PyObject* name, PyObject* value, SlotCache* cache = nullptr) {
    Py_ssize_t offset = storage_offset(obj, name, cache, true);
    if (offset < 0) return PyObject_SetAttr(obj, name, value);
    return store_member(obj, offset, value);
}

}  // namespace tessaril
