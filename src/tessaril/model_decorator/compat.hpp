// Version gates, in one place, so that the logic never tests PY_VERSION_HEX.
#pragma once

#include "ref.hpp"

#if PY_VERSION_HEX < 0x03070000
#error "tessaril needs CPython 3.7 or newer"
#endif

#if PY_VERSION_HEX >= 0x030D0000
#define TS_INTERNAL_API_GONE 1
#endif

// Modules may say whether they can live in several interpreters (3.12+).
#if PY_VERSION_HEX >= 0x030C0000
#define TS_DECLARE_ONE_INTERPRETER 1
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

namespace tessaril {

// Whether a type's version tag currently identifies its namespace and MRO
// (the method cache's own criterion).  3.13 no longer sets the flag.
inline bool type_tag_valid(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag != 0;
#else
    return tp->tp_version_tag != 0 && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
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

// getattr(obj, name) that reports absence as 0 without raising:
// 1 found (result set), 0 absent, -1 error.
inline int lookup_attr(PyObject* obj, PyObject* name, Ref& result) {
    PyObject* out = nullptr;
#ifdef TS_INTERNAL_API_GONE
    int rc = PyObject_GetOptionalAttr(obj, name, &out);
#else
    int rc = _PyObject_LookupAttr(obj, name, &out);
#endif
    result = Ref::steal(out);
    return rc;
}

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

}  // namespace tessaril
