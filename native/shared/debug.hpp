// Assertions of TESSARIL_DEBUG builds (setup.py defines TS_DEBUG).  Each
// states an invariant the code relies on and aborts the process naming it,
// so a broken one shows where it broke instead of as a later crash or a
// wrong value; release builds compile them out.
//
//   TS_ASSERT(cond)        any invariant
//   TS_ASSERT_LIVE(obj)    obj (if not null) has not been freed: the debug
//                          allocators fill freed memory, so its count is no
//                          longer positive
//   TS_ASSERT_RESULT(ok)   an entry point hands the interpreter a result or
//                          an exception, never both and never neither
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef TS_DEBUG
#include <cstdio>
#include <cstdlib>

namespace tessaril {
[[noreturn]] inline void assertion_failed(const char* cond, const char* file, int line) noexcept {
    std::fprintf(stderr, "tessaril: assertion failed: %s (%s:%d)\n", cond, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace tessaril

#define TS_ASSERT(cond) ((cond) ? (void)0 : ::tessaril::assertion_failed(#cond, __FILE__, __LINE__))
#else
#define TS_ASSERT(cond) ((void)0)
#endif

#define TS_ASSERT_LIVE(obj) TS_ASSERT((obj) == nullptr || Py_REFCNT(obj) > 0)
#define TS_ASSERT_RESULT(ok) TS_ASSERT(static_cast<bool>(ok) == (PyErr_Occurred() == nullptr))
