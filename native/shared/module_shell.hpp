// What both native modules' definitions share: their state is process-wide
// (interned names, static types), so only the main interpreter may load
// them, and both run with the GIL off on free-threaded builds (threads.hpp).
#pragma once

#include "compat.hpp"

namespace tessaril {

// The module object named as the import system's `spec` says, or
// ImportError in any interpreter but the main one (isolated or legacy, on
// every version).
inline PyObject* new_module_in_main_interpreter(PyObject* spec, const char* module_name) {
    if (!is_main_interpreter()) {
        PyErr_Format(PyExc_ImportError, "%s cannot be loaded in a subinterpreter; import it in the main interpreter",
                     module_name);
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

}  // namespace tessaril

// The definition slots: multi-phase creation and execution, refused by
// isolated interpreters (3.12+, the import system turns them away; legacy
// ones reach the creation function, which refuses them), the GIL left off
// (3.13+).
#ifdef TS_HAVE_MULTIPLE_INTERPRETERS_SLOT
#define TS_MULTIPLE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TS_MULTIPLE_INTERPRETERS_SLOT
#endif
#ifdef TS_HAVE_GIL_SLOT
#define TS_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define TS_GIL_SLOT
#endif
#define TS_MODULE_SLOTS(create, exec)                                                               \
    {Py_mod_create, reinterpret_cast<void*>(create)}, {Py_mod_exec, reinterpret_cast<void*>(exec)}, \
        TS_MULTIPLE_INTERPRETERS_SLOT TS_GIL_SLOT {                                                 \
        0, nullptr                                                                                  \
    }
