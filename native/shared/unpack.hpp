// Unpacking an object into two, `a, b = obj`, for both native modules: the
// steps the interpreter takes (exact tuples and lists read directly, anything
// else iterated: two items drawn, a third must not come), with the texts of
// the interpreter on this version or those a caller names.
#pragma once

#include "compat.hpp"
#include "threads.hpp"

namespace tessaril {
namespace unpacking {

// The texts of one kind of unpacking into two.
struct Messages {
    void (*too_few)(Py_ssize_t got);
    // `size`: the item count of an exact tuple, list or dict, else -1.
    void (*too_many)(Py_ssize_t size);
    // Replaces the error of an object that is not iterable at all; null
    // leaves the iterator protocol's own error.
    void (*not_iterable)(PyObject* obj);
};

// As `a, b = obj` says it on this interpreter (3.14+ name the size of an
// exact tuple, list or dict).
inline void interpreter_too_many(Py_ssize_t size) {
#ifdef TS_UNPACK_TELLS_SIZE
    if (size > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", (Py_ssize_t)2, size);
        return;
    }
#endif
    (void)size;
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}

inline void interpreter_too_few(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", (Py_ssize_t)2, n);
}

// As `a, b = obj` does: only a type with no way to iterate gets the new
// text, so the TypeError of an __iter__ that raises stays as it was.
inline void interpreter_not_iterable(PyObject* obj) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj))
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
}

constexpr Messages interpreter_messages{interpreter_too_few, interpreter_too_many, interpreter_not_iterable};

// 0 with both set, or -1 with an exception set.
inline int unpack_two(PyObject* obj, Ref& first, Ref& second, const Messages& say) {
    // Exact tuples and lists are taken directly, as the interpreter does.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t n;
        // Another thread may change a list meanwhile (free-threaded builds).
        TS_BEGIN_CRITICAL_SECTION(obj);
        n = Py_SIZE(obj);
        if (n == 2) {
            PyObject** items =
                PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0) : reinterpret_cast<PyListObject*>(obj)->ob_item;
            first = Ref::borrow(items[0]);
            second = Ref::borrow(items[1]);
        }
        TS_END_CRITICAL_SECTION();
        if (n == 2) return 0;
        if (n > 2)
            say.too_many(n);
        else
            say.too_few(n);
        return -1;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        if (say.not_iterable) say.not_iterable(obj);
        return -1;
    }
    Ref got[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (!PyErr_Occurred()) say.too_few(i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        // The size once the items are drawn, as the interpreter reads it.
        say.too_many(PyDict_CheckExact(obj) ? PyDict_Size(obj) : -1);
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    first = got[0];
    second = got[1];
    return 0;
}

}  // namespace unpacking

// `a, b = obj`, with the interpreter's messages.
[[nodiscard]] inline int unpack_pair(PyObject* obj, Ref& first, Ref& second) {
    return unpacking::unpack_two(obj, first, second, unpacking::interpreter_messages);
}

}  // namespace tessaril
