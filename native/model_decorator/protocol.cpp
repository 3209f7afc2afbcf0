// Object-protocol helpers that are not inline (see protocol.hpp).
#include "protocol.hpp"

namespace tessaril {

static void raise_too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}

static void raise_too_few(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
}

int unpack2(PyObject* obj, Ref& first, Ref& second) {
    // Exact tuples and lists are taken directly, as the interpreter does.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t n;
        // Another thread may change a list meanwhile (free-threaded builds).
        TS_BEGIN_CRITICAL_SECTION(obj);
        n = Py_SIZE(obj);
        if (n == 2) {
            PyObject** items = PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0)
                                                       : reinterpret_cast<PyListObject*>(obj)->ob_item;
            first = Ref::borrow(items[0]);
            second = Ref::borrow(items[1]);
        }
        TS_END_CRITICAL_SECTION();
        if (n == 2) return 0;
        if (n > 2)
            raise_too_many();
        else
            raise_too_few(n);
        return -1;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return -1;
    Ref got[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (!PyErr_Occurred()) raise_too_few(i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        raise_too_many();
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    first = got[0];
    second = got[1];
    return 0;
}

Ref join_formatted(PyObject* const* pieces, size_t n) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return Ref();
    for (size_t i = 0; i < n; ++i) {
        Ref text = Ref::steal(PyObject_Format(pieces[i], S.empty));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(S.empty, parts.get()));
}

}  // namespace tessaril
