// The cast engine: what casting one value involves, the built-in casts of
// built-in scalars computed as the types' own constructors compute them, and
// our optional cast taken apart.
#pragma once

#include "plant.hpp"
#include "protocol.hpp"

namespace tessaril {

// The built-in casts the construction and the accessors may compute
// themselves, and what casting one value involves.  No safety argument
// rests on these: a native conversion may still run Python code (a signal
// handler, the _pylong import of a long conversion), and the callers check
// afterwards whatever they reuse.
enum class CastKind : unsigned char { other, int_, float_, str_, bool_ };
enum class CastRun : unsigned char {
    identity,  // the cast hands `value` itself back: nothing to call
    native,    // a built-in cast of an exact built-in scalar: the type's own conversion, without the call
    call,      // anything else: the cast is called
};

inline CastKind kind_of_cast(PyObject* cast) {
    if (cast == reinterpret_cast<PyObject*>(&PyLong_Type)) return CastKind::int_;
    if (cast == reinterpret_cast<PyObject*>(&PyFloat_Type)) return CastKind::float_;
    if (cast == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return CastKind::str_;
    if (cast == reinterpret_cast<PyObject*>(&PyBool_Type)) return CastKind::bool_;
    return CastKind::other;
}

// The built-in int, str and float return an exact instance of their own
// type unchanged; built-in casts of the exact scalars None, bool, int,
// float and str are computed by the conversions the types' constructors
// call.
inline CastRun cast_run(CastKind kind, PyObject* value) {
    if (kind == CastKind::other) return CastRun::call;
    PyTypeObject* vt = Py_TYPE(value);
    if (vt == &PyUnicode_Type) return kind == CastKind::str_ ? CastRun::identity : CastRun::native;
    if (vt == &PyLong_Type) return kind == CastKind::int_ ? CastRun::identity : CastRun::native;
    if (vt == &PyFloat_Type) return kind == CastKind::float_ ? CastRun::identity : CastRun::native;
    return vt == &PyBool_Type || value == Py_None ? CastRun::native : CastRun::call;
}

inline bool cast_is_identity(PyObject* cast, PyObject* value) {
    return cast_run(kind_of_cast(cast), value) == CastRun::identity;
}

// The characters of an exact str in compact ASCII, past an optional sign.
struct SignedText {
    const char* p;
    const char* end;
    bool negative;
};

inline bool signed_text(PyObject* text, SignedText& t) {
    if (!PyUnicode_IS_COMPACT_ASCII(text)) return false;
    t.p = static_cast<const char*>(PyUnicode_DATA(text));
    t.end = t.p + PyUnicode_GET_LENGTH(text);
    t.negative = false;
    if (t.p < t.end && (*t.p == '-' || *t.p == '+')) t.negative = *t.p++ == '-';
    return true;
}

// int(text) for an exact str of an optional sign and 1 to 18 ASCII digits:
// the number those digits write, which is what int() gives for them.  Null
// (no exception) for any other text, which takes int()'s own parser.
inline PyObject* parse_plain_int(PyObject* text) {
    SignedText t;
    if (!signed_text(text, t) || t.p == t.end || t.end - t.p > 18) return nullptr;
    long long value = 0;
    for (const char* p = t.p; p < t.end; ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9) return nullptr;
        value = value * 10 + digit;
    }
    return PyLong_FromLongLong(t.negative ? -value : value);
}

// float(text) for an exact str of an optional sign, digits and at most one
// point, with at most 15 digits in all: the digits make an integer that a
// double holds exactly, and dividing it by a power of ten that a double also
// holds exactly (10**22 at most) is one correctly rounded operation, so the
// result is the correctly rounded value float() gives.  Null (no exception)
// for any other text.
inline PyObject* parse_plain_float(PyObject* text) {
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    SignedText t;
    if (!signed_text(text, t)) return nullptr;
    long long digits = 0;
    int count = 0, decimals = -1;
    for (const char* p = t.p; p < t.end; ++p) {
        if (*p == '.') {
            if (decimals >= 0) return nullptr;
            decimals = 0;
            continue;
        }
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9 || ++count > 15) return nullptr;
        digits = digits * 10 + digit;
        if (decimals >= 0) ++decimals;
    }
    if (count == 0) return nullptr;
    double value = static_cast<double>(digits);
    if (decimals > 0) value /= powers[decimals];
    return PyFloat_FromDouble(t.negative ? -value : value);
}

// cast(value) for a built-in int, float, str or bool and an exact built-in
// scalar (CastRun::native): computed by the very functions the type's
// constructor calls for one positional argument (int: PyNumber_Long; float:
// PyFloat_FromString for an exact str, else PyNumber_Float; str:
// PyObject_Str; bool: the truth test), or, for plain decimal text, by the
// exact arithmetic above, so the result, every error and whatever those
// conversions run are the constructor's own.  Only the call through the
// type is left out, which nothing observes: the interpreter reports calls
// to profilers and monitors only from bytecode.
inline Ref builtin_cast(CastKind kind, PyObject* value) {
    bool text = PyUnicode_CheckExact(value);
    switch (kind) {
        case CastKind::int_:
            if (text)
                if (PyObject* parsed = parse_plain_int(value)) return Ref::steal(parsed);
            return Ref::steal(PyNumber_Long(value));
        case CastKind::float_:
            if (!text) return Ref::steal(PyNumber_Float(value));
            if (PyObject* parsed = parse_plain_float(value)) return Ref::steal(parsed);
            return Ref::steal(PyFloat_FromString(value));
        case CastKind::str_:
            return Ref::steal(PyObject_Str(value));
        default: {
            int truth = PyObject_IsTrue(value);
            return truth < 0 ? Ref() : Ref::borrow(truth ? Py_True : Py_False);
        }
    }
}

// The cast an optional cast of ours wraps (decorator.cpp), or null.
PyObject* optional_cast_inner(PyObject* cast);

// cast(value) for a cast that is not one of our optional casts.
inline Ref apply_plain_cast(PyObject* cast, CastKind kind, PyObject* value) {
    switch (cast_run(kind, value)) {
        case CastRun::identity:
            return Ref::borrow(value);
        case CastRun::native:
            return builtin_cast(kind, value);
        case CastRun::call:
            break;
    }
    Ref result = call1(cast, value);
    planted_swallow(result, value);
    return result;
}

// cast(value) for one of our optional casts (`inner` is the cast it wraps).
// A declaration shared by many decorated classes is wrapped once per
// decoration: the chain is unwound in a loop, each level counted as the
// call it stands for.  Out of line: rare, and kept out of the hot loops.
Ref apply_optional_cast(PyObject* inner, PyObject* value);

// cast(value), where `kind` is kind_of_cast(cast): no call where the cast
// is the identity, the constructor's own computation for a built-in cast of
// a built-in scalar, our optional cast taken apart (None, or the wrapped
// cast of the value), else the call.
inline Ref apply_cast(PyObject* cast, CastKind kind, PyObject* value) {
    if (PyObject* inner = optional_cast_inner(cast)) return apply_optional_cast(inner, value);
    return apply_plain_cast(cast, kind, value);
}

inline Ref apply_cast(PyObject* cast, PyObject* value) { return apply_cast(cast, kind_of_cast(cast), value); }

}  // namespace tessaril
