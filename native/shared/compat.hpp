// Interpreter versions, in one place: every test of PY_VERSION_HEX (and of
// the free-threaded build) is here, as a named gate or as a small shim over
// an API that changed, so that the rest of the code never tests a version.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <structmember.h>

#if PY_VERSION_HEX < 0x03070000
#error "tessaril needs CPython 3.7 or newer"
#endif

// ---- module definition

// Modules may say whether they can live in several interpreters (3.12+).
#if PY_VERSION_HEX >= 0x030C0000
#define TS_HAVE_MULTIPLE_INTERPRETERS_SLOT 1
#endif

// Modules may say that they run without the GIL (3.13+, where a
// free-threaded build would otherwise turn it on for them).
#if PY_VERSION_HEX >= 0x030D0000
#define TS_HAVE_GIL_SLOT 1
#endif

// Free-threaded builds (3.13t): other threads run at any moment (threads.hpp).
#ifdef Py_GIL_DISABLED
#define TS_FREE_THREADED 1
#endif

// ---- calls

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
typedef PyObject* (*vectorcallfunc)(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
#endif

#if PY_VERSION_HEX >= 0x03080000
#define TS_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define TS_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

// ---- objects and types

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

// Member definitions took new names in 3.12.
#if PY_VERSION_HEX >= 0x030C0000
#define TS_T_OBJECT_EX Py_T_OBJECT_EX
#define TS_READONLY Py_READONLY
#else
#define TS_T_OBJECT_EX T_OBJECT_EX
#define TS_READONLY READONLY
#endif

// Strs may still be "not ready" (legacy representation) before 3.12.
#if PY_VERSION_HEX < 0x030C0000
#define TS_UNICODE_MAY_BE_UNREADY 1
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
#define TS_TRASHCAN_BEGIN(op, dealloc)                                                         \
    do {                                                                                       \
        PyThreadState* ts_trash_tstate_ = PyThreadState_GET();                                 \
        bool ts_trash_own_ = Py_TYPE(op)->tp_dealloc == reinterpret_cast<destructor>(dealloc); \
        if (!ts_trash_own_ || ts_trash_tstate_->trash_delete_nesting < PyTrash_UNWIND_LEVEL) { \
            if (ts_trash_own_) ++ts_trash_tstate_->trash_delete_nesting;
#define TS_TRASHCAN_END(op)                                                                      \
    if (ts_trash_own_) {                                                                         \
        --ts_trash_tstate_->trash_delete_nesting;                                                \
        if (ts_trash_tstate_->trash_delete_later && ts_trash_tstate_->trash_delete_nesting <= 0) \
            _PyTrash_thread_destroy_chain();                                                     \
    }                                                                                            \
    }                                                                                            \
    else {                                                                                       \
        _PyTrash_thread_deposit_object(reinterpret_cast<PyObject*>(op));                         \
    }                                                                                            \
    }                                                                                            \
    while (0)                                                                                    \
        ;
#endif

// Version tags identify one state of one class for the life of the
// interpreter from 3.11 on: the counter is never reset, and only the main
// interpreter loads this module.  Before 3.11 `sys._clear_type_cache()`
// restarts the counter, so a tag may come back on another class at the same
// address, and nothing may be cached by tag there.
#if PY_VERSION_HEX >= 0x030B0000
#define TS_TAGS_UNIQUE 1
#endif

// 3.13 no longer sets Py_TPFLAGS_VALID_VERSION_TAG: a non-zero tag is valid.
#if PY_VERSION_HEX >= 0x030D0000
#define TS_TAG_VALID_WHEN_NONZERO 1
#endif

// Classes called through their own vectorcall entry (`tp_vectorcall` of a
// class whose metaclass is `type`, consulted on every call from 3.9 on),
// which finds our __init__ in the class's dispatch (tp_cache, below).
#if PY_VERSION_HEX >= 0x03090000
#define TS_CLASS_VECTORCALL 1
#endif

// Exceptions carry notes (`add_note`, shown under the message) and heap
// types give their qualified name through PyType_GetQualName from 3.11.
#if PY_VERSION_HEX >= 0x030B0000
#define TS_EXCEPTION_NOTES 1
#endif

// Instances whose dict the interpreter keeps itself (3.11+).
#ifdef Py_TPFLAGS_MANAGED_DICT
#define TS_TPFLAGS_MANAGED_DICT Py_TPFLAGS_MANAGED_DICT
#else
#define TS_TPFLAGS_MANAGED_DICT 0
#endif

// The interpreter's message for a call with a keyword that is not a str:
// from 3.9 the unpacking of `**` says it without naming the function.
#if PY_VERSION_HEX >= 0x03090000
#define TS_BARE_KEYWORDS_MESSAGE 1
#endif

// ---- dicts

// For the few lookups on the hottest paths, where a call costs more than
// the work.
#define TS_ALWAYS_INLINE __attribute__((always_inline))

// The layout of a dict's keys table (dicts.hpp): 3.11+ keep a kind byte
// after the reference count and two size bytes; 3.7-3.10 keep the lookup
// function after the reference count and the size.
#if PY_VERSION_HEX >= 0x030B0000
#define TS_DICT_KEYS_KIND 1
#endif

// Dict version tags, where the interpreter keeps them and one thread runs at
// a time (3.7-3.13 with the GIL): a change of a dict gives that dict the
// next number of one counter, so a tag is never given twice.  Not every
// change does: 3.13 stores an attribute into an object's inline values,
// which a materialised `__dict__` shares, without a new tag, so only a
// combined table's tag proves its dict unchanged (dicts.hpp, dict_mark).
// The counter advances by a fixed step (1 before 3.12; above the watcher
// bits from 3.12), checked at load (dicts.cpp); a dict a C watcher observes
// has low bits set and is never trusted.  3.14 drops the tag; free-threaded
// builds share it between threads that run at once.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define TS_DICT_VERSIONS 1
#if PY_VERSION_HEX >= 0x030D0000
#define TS_DICT_VERSION_STEP (uint64_t{1} << 12)
#elif PY_VERSION_HEX >= 0x030C0000
#define TS_DICT_VERSION_STEP (uint64_t{1} << 8)
#else
#define TS_DICT_VERSION_STEP \
    uint64_t { 1 }
#endif
#endif

// The counter that tags come from is a field of the interpreter state
// (3.12, 3.13), found through the interpreter's internal headers
// (version_counter.c) and checked at load.
#if defined(TS_DICT_VERSIONS) && PY_VERSION_HEX >= 0x030C0000
#define TS_DICT_VERSION_COUNTER 1
#endif

// Where dicts carry no tag (3.14+ with the GIL), a dict watcher of ours
// tells of every change of the dicts it watches, before the change: the
// few dicts that rarely change and are read often (a declaration's
// metadata) are watched, and a count of the changes it saw proves them
// unchanged.  Watcher ids are few and shared by every extension; without
// one, nothing is proved.
#if PY_VERSION_HEX >= 0x030E0000 && !defined(Py_GIL_DISABLED)
#define TS_DICT_WATCHERS 1
#endif

// Lookups of a str key made on the dict's own table (dicts.hpp), where one
// thread runs at a time and the layout is the one 3.7-3.15 keep (checked on
// sample dicts at load): keys table header, then the index array, then the
// entries.  3.11+ size it by two log2 bytes and keep no hash in a str-only
// table's entries.
#if !defined(Py_GIL_DISABLED)
#define TS_DICT_DIRECT 1
#endif

// The bit free-threaded 3.13 sets on a dict that other threads read
// without its lock (_PyGC_BITS_SHARED in its internal headers).
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define TS_DICT_SHARED_BIT 16
#endif

// ---- recursion

// 3.12 and 3.13 stop C recursion at a fixed count (not at the Python limit)
// that assumes small frames and an 8 MiB stack (recursion.hpp); 3.14+ check
// the stack itself, where the weight does no harm.  Our own check of the
// thread's stack runs from 3.12 on.
#if PY_VERSION_HEX >= 0x030C0000
#define TS_RECURSION_WEIGHT 2
#define TS_STACK_CHECK 1
#else
#define TS_RECURSION_WEIGHT 1
#endif

// The count Py_EnterRecursiveCall takes from and Py_LeaveRecursiveCall gives
// back is a field of the thread state, one a call, and a call that finds it
// above 0 does nothing else: c_recursion_remaining (3.12, 3.13), or the
// recursion_remaining that Python calls share (3.11).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define TS_C_RECURSION_COUNTER 1
#if PY_VERSION_HEX >= 0x030C0000
#define TS_C_RECURSION_REMAINING c_recursion_remaining
#else
#define TS_C_RECURSION_REMAINING recursion_remaining
#endif
#endif

// ---- 3.14+: unpacking texts and recursion counting

// `a, b = item` gives the size of an exact tuple, list or dict that holds
// too many items: "too many values to unpack (expected 2, got N)" (3.14+).
#if PY_VERSION_HEX >= 0x030E0000
#define TS_UNPACK_TELLS_SIZE 1
#endif

// Py_EnterRecursiveCall checks only the room left on the C stack and counts
// nothing (3.14+); the recursion limit bounds Python frames alone, counted
// in the thread state (py_recursion_remaining against py_recursion_limit).
#if PY_VERSION_HEX >= 0x030E0000
#define TS_RECURSION_COUNTS_PYTHON_FRAMES 1
#endif

namespace tessaril {

// Calls `callable` with positional `args` (which may be preceded by one
// writable slot when `nargsf` carries TS_ARGS_OFFSET) and keyword names.
inline PyObject* vcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames = nullptr) {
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

}  // namespace tessaril
