// The module's internal types: statically allocated, holding objects (so
// in the cyclic collector), never subclassed or made from Python.
#pragma once

#include "ref.hpp"

namespace tessaril {

// Fills the common members of `type` (the caller sets any others first) and
// readies it: 0, or -1 with an exception set.
inline int ready_internal_type(PyTypeObject& type, const char* name, Py_ssize_t size, destructor dealloc,
                               traverseproc traverse, inquiry clear = nullptr, unsigned long flags = 0) {
    type.tp_name = name;
    type.tp_basicsize = size;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | flags;
    type.tp_dealloc = dealloc;
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    return PyType_Ready(&type);
}

}  // namespace tessaril
