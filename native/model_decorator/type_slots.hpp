// Native slots for the classes the module makes with `type()`.
//
// The classes keep our functions under `__init__`, `__get__`, `__set__` and
// `__eq__`, so `type()` gives them the interpreter's generic slots, which
// look the dunder up and call it through the interpreter on every use.  We
// replace those slots by native ones that find the same dunder (kept with
// the class, see type_slots.cpp) and, when it is one of our functions, enter it
// directly; anything else goes to the generic slot.  A later assignment of the dunder
// on the class makes the interpreter put its generic slot back, so user code
// always sees the documented behaviour.
#pragma once

#include "compat.hpp"

#include <initializer_list>
#include <utility>

namespace tessaril {

enum SlotMask : unsigned {
    SLOT_INIT = 1,
    SLOT_GET = 2,
    SLOT_SET = 4,
    SLOT_EQ = 8,
};

// type(name, (), {"__module__": ..., "__qualname__": qualname, **items}),
// with the native slots in `mask` installed.
Ref make_class(PyObject* name, PyObject* qualname, std::initializer_list<std::pair<PyObject*, PyObject*>> items,
               unsigned mask);

// What the native `__get__` slot does with a read the lean getter of the
// dunder cannot answer (see LeanGet, function.hpp): the dunder's fast entry,
// or the dunder called, or the generic slot.
PyObject* descr_get_rest(PyObject* self, PyObject* obj, PyObject* type);

// Readies the dispatch type and reads the interpreter's generic slot
// functions off a probe class: 0 or -1.
[[nodiscard]] int init_slots();

}  // namespace tessaril
