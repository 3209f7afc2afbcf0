// Object-protocol helpers that are not inline (see protocol.hpp).
#include "protocol.hpp"

namespace tessaril {

namespace {

// The texts of one kind of unpacking into two.
struct UnpackMessages {
    void (*too_few)(Py_ssize_t got);
    // `size`: the item count of an exact tuple, list or dict, else -1.
    void (*too_many)(Py_ssize_t size);
    // Replaces the error of an object that is not iterable at all; null
    // leaves the iterator protocol's own error.
    void (*not_iterable)(PyObject* obj);
};

void raise_too_many(Py_ssize_t) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}

// As `a, b = obj` says it on this interpreter.
void raise_too_many_of(Py_ssize_t size) {
#ifdef TS_UNPACK_TELLS_SIZE
    if (size > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", (Py_ssize_t)2, size);
        return;
    }
#endif
    raise_too_many(size);
}

void raise_need_more(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
}

void raise_not_enough(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", (Py_ssize_t)2, n);
}

// As `a, b = obj` does: only a type with no way to iterate gets the new
// text, so the TypeError of an __iter__ that raises stays as it was.
void raise_non_iterable(PyObject* obj) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj))
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
}

int unpack_two(PyObject* obj, Ref& first, Ref& second, const UnpackMessages& say) {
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

constexpr UnpackMessages module_messages{raise_need_more, raise_too_many, nullptr};
constexpr UnpackMessages interpreter_messages{raise_not_enough, raise_too_many_of, raise_non_iterable};

}  // namespace

int unpack2(PyObject* obj, Ref& first, Ref& second) { return unpack_two(obj, first, second, module_messages); }

int unpack_pair(PyObject* obj, Ref& first, Ref& second) {
    return unpack_two(obj, first, second, interpreter_messages);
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
