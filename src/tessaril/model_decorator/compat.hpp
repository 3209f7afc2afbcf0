// Version gates, in one place, so that the logic never tests PY_VERSION_HEX.
#pragma once

#include "ref.hpp"

#if PY_VERSION_HEX < 0x03070000
#error "tessaril needs CPython 3.7 or newer"
#endif

// Modules may say whether they can live in several interpreters (3.12+).
#if PY_VERSION_HEX >= 0x030C0000
#define TS_HAVE_MULTIPLE_INTERPRETERS_SLOT 1
#endif

// Modules may say that they run without the GIL (3.13+, where a
// free-threaded build would otherwise turn it on for them).
#if PY_VERSION_HEX >= 0x030D0000
#define TS_HAVE_GIL_SLOT 1
#endif

// The vectorcall protocol: private in 3.8, public from 3.9, absent in 3.7,
// where calls of our function type go through tp_call.
#if PY_VERSION_HEX >= 0x03090000
#define TS_HAVE_VECTORCALL 1
#define TS_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#define TS_NARGS(n) PyVectorcall_NARGS(n)
#define TS_ARGS_OFFSET PY_VECTORCALL_ARGUMENTS_OFFSET
#elif PY_VERSION_HEX >= 0x03080000
#define TS_HAVE_VECTORCALL 1
#define TS_TPFLAGS_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#define TS_NARGS(n) PyVectorcall_NARGS(n)
#define TS_ARGS_OFFSET PY_VECTORCALL_ARGUMENTS_OFFSET
#else
#define TS_HAVE_VECTORCALL 0
#define TS_TPFLAGS_VECTORCALL 0
#define TS_NARGS(n) ((Py_ssize_t)(n))
#define TS_ARGS_OFFSET ((size_t)0)
typedef PyObject* (*vectorcallfunc)(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames);
#endif

#if PY_VERSION_HEX >= 0x03080000
#define TS_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define TS_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

// The interpreter's trashcan: a deallocator that can free a chain of
// objects of its own kind (a wrapper of a wrapper of ..., a declaration
// whose cast is a declaration ...) defers the deep part of the chain instead
// of recursing on the C stack.  The object is untracked first.  3.8+ skip it
// for an instance of a subclass, which subtype_dealloc frees under its own
// trashcan; 3.7's macro does not tell, so the same test is made here.
#if PY_VERSION_HEX >= 0x03080000
#define TS_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define TS_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define TS_TRASHCAN_BEGIN(op, dealloc)                                                    \
    do {                                                                                  \
        PyThreadState* ts_trash_tstate_ = PyThreadState_GET();                            \
        bool ts_trash_own_ = Py_TYPE(op)->tp_dealloc == reinterpret_cast<destructor>(dealloc); \
        if (!ts_trash_own_ || ts_trash_tstate_->trash_delete_nesting < PyTrash_UNWIND_LEVEL) { \
            if (ts_trash_own_) ++ts_trash_tstate_->trash_delete_nesting;
#define TS_TRASHCAN_END(op)                                                                \
            if (ts_trash_own_) {                                                           \
                --ts_trash_tstate_->trash_delete_nesting;                                  \
                if (ts_trash_tstate_->trash_delete_later && ts_trash_tstate_->trash_delete_nesting <= 0) \
                    _PyTrash_thread_destroy_chain();                                       \
            }                                                                              \
        } else {                                                                           \
            _PyTrash_thread_deposit_object(reinterpret_cast<PyObject*>(op));               \
        }                                                                                  \
    } while (0);
#endif

// Version tags identify one state of one class for the life of the
// interpreter from 3.11 on: the counter is never reset, and only the main
// interpreter loads this module.  Before 3.11 `sys._clear_type_cache()`
// restarts the counter, so a tag may come back on another class at the same
// address, and nothing may be cached by tag there.
#if PY_VERSION_HEX >= 0x030B0000
#define TS_TAGS_UNIQUE 1
#endif

// Free-threaded builds (3.13t): other threads run at any moment, so
// whatever another thread may replace is read and written the way the
// interpreter itself does it there (see the helpers below).
#ifdef Py_GIL_DISABLED
#define TS_FREE_THREADED 1
#endif

// Dict version tags, where the interpreter keeps them and one thread runs at
// a time (3.7-3.13 with the GIL): every change of any dict gives that dict
// the next number of one counter, so a tag is never given twice, and a dict
// whose tag is unchanged is unchanged.  The counter advances by a fixed step
// (1 before 3.12; above the watcher bits from 3.12), checked at load
// (state.cpp); a dict a C watcher observes has low bits set and is never
// trusted.  3.14 drops the tag; free-threaded builds share it between threads
// that run at once.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define TS_DICT_VERSIONS 1
#if PY_VERSION_HEX >= 0x030D0000
#define TS_DICT_VERSION_STEP (uint64_t{1} << 12)
#elif PY_VERSION_HEX >= 0x030C0000
#define TS_DICT_VERSION_STEP (uint64_t{1} << 8)
#else
#define TS_DICT_VERSION_STEP uint64_t{1}
#endif
#endif

// A critical section on one object (free-threaded builds): the interpreter
// takes the same per-object lock around its own changes to dicts and lists,
// so iterating one inside it never sees a half-made change.  Elsewhere the
// GIL already gives that.
#ifdef TS_FREE_THREADED
#define TS_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define TS_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define TS_BEGIN_CRITICAL_SECTION(op) {
#define TS_END_CRITICAL_SECTION() }
#endif

namespace tessaril {

// A word another thread may write (free-threaded builds), read whole.
template <typename T>
inline T load_relaxed(const T& word) noexcept {
#ifdef TS_FREE_THREADED
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
#else
    return word;
#endif
}

#ifdef TS_DICT_VERSIONS
constexpr bool dict_versions = true;

// The version tag of a dict (see TS_DICT_VERSIONS).  Reading it is
// deprecated for users of the tag's old meaning; its meaning here is the one
// the interpreter still keeps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop

// Whether the load-time check found the counter advancing by the step above.
extern bool dict_versions_known;

// The tag the next change of any dict gets, when `last` is the newest tag
// given out; 0 when that is not known.
inline uint64_t next_dict_version(uint64_t last) noexcept {
    return dict_versions_known && last && (last & (TS_DICT_VERSION_STEP - 1)) == 0 ? last + TS_DICT_VERSION_STEP : 0;
}
#else
// No tags to trust: every use of one below is dead code.
constexpr bool dict_versions = false;
inline uint64_t dict_version(PyObject*) noexcept { return 0; }
inline uint64_t next_dict_version(uint64_t) noexcept { return 0; }
#endif

// Whether a type's version tag currently identifies its namespace and MRO
// (the method cache's own criterion).  3.13 no longer sets the flag.
inline bool type_tag_valid(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return load_relaxed(tp->tp_version_tag) != 0;
#else
    return tp->tp_version_tag != 0 && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// Free-threaded builds: lets other threads take references to `v` without
// a lock.  The interpreter's lock-free reads (of an object member, of a dict
// value) give up and take the container's lock when the object's shared
// count is zero and unflagged, as it is while only the thread that made it
// has referenced it: for a declaration's metadata that every construction
// reads, every construction in every other thread would wait for that lock.
// The flag the interpreter itself sets on weakly referenced objects lets the
// reads proceed; it only changes how the object's last release is merged
// across threads.  Called with a reference held.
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
// own without its lock: mark it shared, under its lock, once.  The bit is
// the interpreter's own (_PyGC_BITS_SHARED, in its internal headers) as of
// 3.13; false where that is not known, and the caller then takes the locked
// path.
inline bool mark_dict_shared(PyObject* d) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    constexpr uint8_t shared_bit = 16;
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

// Calls `callable` with positional `args` (which may be preceded by one
// writable slot when `nargsf` carries TS_ARGS_OFFSET) and keyword names.
inline PyObject* vcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames = nullptr) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, TS_NARGS(nargsf), kwnames);
#endif
}

// d[key] for a dict, as a strong reference: 1 found, 0 absent, -1 error.
// 3.13's own call takes the reference inside the dict's lock.
[[nodiscard]] inline int dict_get(PyObject* d, PyObject* key, Ref& out) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* v;
    int r = PyDict_GetItemRef(d, key, &v);
    out = Ref::steal(v);
    return r;
#else
    PyObject* v = PyDict_GetItemWithError(d, key);
    out = Ref::borrow(v);
    return v ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// dict_get for a dict that many threads read, such as a declaration's
// metadata: the value found is left readable without a lock (see
// share_for_reads).
[[nodiscard]] inline int shared_dict_get(PyObject* d, PyObject* key, Ref& out) {
    int r = dict_get(d, key, out);
    if (r > 0) share_for_reads(out.get());
    return r;
}

// d.pop(key) for a dict: one lookup, KeyError(key) when absent.
inline Ref dict_pop(PyObject* d, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* v;
    int r = PyDict_Pop(d, key, &v);
    if (r == 0) {
        Ref arg = Ref::steal(PyTuple_Pack(1, key));
        if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
    }
    return Ref::steal(v);
#else
    return Ref::steal(_PyDict_Pop(d, key, nullptr));
#endif
}

inline bool is_main_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
    return PyThreadState_Get()->interp == PyInterpreterState_Main();
#endif
}

// The interpreter's recursion accounting around a native entry that can be
// re-entered without passing through interpreter-level code.  From 3.12 the
// interpreter stops C recursion at a fixed count (not at the Python limit)
// that assumes small frames and an 8 MiB stack; a cycle through our entries
// uses about a kilobyte, so each entry counts twice there, and also checks
// the room left on the thread's own stack (threads may be given far less).
#if PY_VERSION_HEX >= 0x030C0000
#define TS_RECURSION_WEIGHT 2
#define TS_STACK_CHECK 1
#else
#define TS_RECURSION_WEIGHT 1
#endif

#ifdef TS_STACK_CHECK
// The lowest address the code of the thread running at `here` may reach
// with 256 KiB still free below it; null when the stack is not known.  The
// main thread's stack is found at load, other threads' on their first use.
struct StackBounds {
    char* low;
    char* high;
    char* floor;
};
extern StackBounds main_stack;
char* thread_stack_floor() noexcept;
inline char* stack_floor(char* here) noexcept {
    if (here > main_stack.low && here <= main_stack.high) return main_stack.floor;
    return thread_stack_floor();
}
#endif

class RecursionGuard {
public:
    RecursionGuard() noexcept {
#ifdef TS_STACK_CHECK
        char here;
        char* floor = stack_floor(&here);
        if (floor && &here < floor) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (C stack)");
            return;
        }
#endif
        while (entered_ < TS_RECURSION_WEIGHT && Py_EnterRecursiveCall(" while calling a Python object") == 0)
            ++entered_;
    }
    ~RecursionGuard() {
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    // False with RecursionError set when the limit was reached.
    bool entered() const noexcept { return entered_ == TS_RECURSION_WEIGHT; }

private:
    int entered_ = 0;
};

// The accounting of a chain of calls that the code unwinds in a loop rather
// than by recursing: each level counts as the call it stands for (so a chain
// deeper than the limit ends in RecursionError, as the calls would), and all
// levels are released together.
class RecursionCount {
public:
    RecursionCount() noexcept = default;
    RecursionCount(const RecursionCount&) = delete;
    RecursionCount& operator=(const RecursionCount&) = delete;
    ~RecursionCount() {
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    // One level more: false, with RecursionError set, at the limit.
    [[nodiscard]] bool enter() noexcept {
        for (int i = 0; i < TS_RECURSION_WEIGHT; ++i) {
            if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return false;
            ++entered_;
        }
        return true;
    }

private:
    long entered_ = 0;
};

}  // namespace tessaril
