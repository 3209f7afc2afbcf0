/* Where the interpreter keeps the counter that dict version tags come from
 * (3.12 and 3.13 with the GIL: a field of the interpreter state; the next
 * tag is the counter advanced by one step).  Read from the interpreter's
 * own internal headers, which only C reads; C++ sees the offset alone and
 * checks at load that the counter found there moves as tags do (dicts.cpp).
 * 0 where there is no such counter or its headers are not installed. */
#include <patchlevel.h>
#include <pyconfig.h>
#include <stddef.h>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    defined(__has_include)
#if __has_include("internal/pycore_interp.h")
#define TS_COUNTER_HEADERS 1
#define Py_BUILD_CORE_MODULE 1
#endif
#endif

#include <Python.h>

#ifdef TS_COUNTER_HEADERS
#include "internal/pycore_interp.h"

size_t ts_dict_version_counter_offset(void) { return offsetof(PyInterpreterState, dict_state.global_version); }
#else
size_t ts_dict_version_counter_offset(void) { return 0; }
#endif
