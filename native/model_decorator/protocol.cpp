// Object-protocol helpers that are not inline (see protocol.hpp).
#include "protocol.hpp"

namespace tessaril {

namespace {

void raise_too_many(Py_ssize_t) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}

void raise_need_more(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
}

// The module's own texts for a compound cast's result.
constexpr unpacking::Messages module_messages{raise_need_more, raise_too_many, nullptr};

}  // namespace

int unpack2(PyObject* obj, Ref& first, Ref& second) {
    return unpacking::unpack_two(obj, first, second, module_messages);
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
