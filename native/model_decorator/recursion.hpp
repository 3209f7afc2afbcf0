// The interpreter's recursion accounting around native entries that can be
// re-entered without passing through interpreter-level code, so that
// recursion through native code alone ends in RecursionError, not in a
// crash.  3.12 and 3.13 stop C recursion at a fixed count that assumes
// small frames and an 8 MiB stack; a cycle through our entries uses about a
// kilobyte, so each entry counts twice there (TS_RECURSION_WEIGHT).  3.14+
// check the real stack instead and count nothing.  From 3.12 every entry
// also checks the room left on the thread's own stack (threads may be given
// far less).
#pragma once

#include "compat.hpp"

namespace tessaril {

#ifdef TS_STACK_CHECK
// The lowest address the code of the thread running at `here` may reach
// with 256 KiB (half of a smaller stack) still free below it; null when the
// stack is not known.  The main thread's stack is found at load, other
// threads' on their first use.
struct StackBounds {
    char* low;
    char* high;
    char* floor;
};
extern StackBounds main_stack;
char* thread_stack_floor() noexcept;
inline char* stack_floor(char* here) noexcept {
    if (here > main_stack.low && here <= main_stack.high) return main_stack.floor;
    return thread_stack_floor();
}
#endif

// Finds the main thread's stack, once per process (the module's exec).
void init_recursion() noexcept;

class RecursionGuard {
public:
    RecursionGuard() noexcept {
#ifdef TS_STACK_CHECK
        char here;
        char* floor = stack_floor(&here);
        if (floor && &here < floor) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (C stack)");
            return;
        }
#endif
#ifdef TS_C_RECURSION_COUNTER
        // What the calls below do when none of them reaches the limit, with
        // one look-up of the thread state instead of one in each call; at
        // the limit, the calls themselves (the error and its text).
        tstate_ = PyThreadState_Get();
        if (tstate_->TS_C_RECURSION_REMAINING > TS_RECURSION_WEIGHT - 1) {
            tstate_->TS_C_RECURSION_REMAINING -= TS_RECURSION_WEIGHT;
            entered_ = TS_RECURSION_WEIGHT;
            return;
        }
#endif
        while (entered_ < TS_RECURSION_WEIGHT && Py_EnterRecursiveCall(" while calling a Python object") == 0)
            ++entered_;
    }
    ~RecursionGuard() {
#ifdef TS_C_RECURSION_COUNTER
        if (entered_) tstate_->TS_C_RECURSION_REMAINING += entered_;  // as many Py_LeaveRecursiveCall would
#else
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
#endif
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    // False with RecursionError set when the limit was reached.
    bool entered() const noexcept { return entered_ == TS_RECURSION_WEIGHT; }

private:
    int entered_ = 0;
#ifdef TS_C_RECURSION_COUNTER
    PyThreadState* tstate_ = nullptr;
#endif
};

// The accounting of a chain of calls that the code unwinds in a loop rather
// than by recursing: each level counts as the call it stands for (so a chain
// deeper than the limit ends in RecursionError, as the calls would), and all
// levels are released together.  Where Py_EnterRecursiveCall no longer
// counts, each level takes one Python frame of the thread's budget, as the
// Python function it stands for would, and code run while the levels are
// held (the innermost cast) sees that much less of the limit.
class RecursionCount {
public:
    RecursionCount() noexcept = default;
    RecursionCount(const RecursionCount&) = delete;
    RecursionCount& operator=(const RecursionCount&) = delete;
#ifdef TS_RECURSION_COUNTS_PYTHON_FRAMES
    ~RecursionCount() {
        if (entered_) tstate_->py_recursion_remaining += static_cast<int>(entered_);
    }
    // One level more: false, with RecursionError set, at the limit.
    [[nodiscard]] bool enter() noexcept {
        if (!tstate_) tstate_ = PyThreadState_Get();
        int depth = tstate_->py_recursion_limit - tstate_->py_recursion_remaining;
        if (depth >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return false;
        }
        --tstate_->py_recursion_remaining;
        ++entered_;
        return true;
    }

private:
    PyThreadState* tstate_ = nullptr;
    long entered_ = 0;
#else
    ~RecursionCount() {
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    // One level more: false, with RecursionError set, at the limit.
    [[nodiscard]] bool enter() noexcept {
        for (int i = 0; i < TS_RECURSION_WEIGHT; ++i) {
            if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return false;
            ++entered_;
        }
        return true;
    }

private:
    long entered_ = 0;
#endif
};

}  // namespace tessaril
