// The stacks the recursion guard checks (see recursion.hpp).
#include "recursion.hpp"

#include <algorithm>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaril {

#ifdef TS_STACK_CHECK
StackBounds main_stack;

// The calling thread's stack: 0, or -1 when it cannot be known.
static int current_stack(StackBounds& out) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
    void* low = nullptr;
    size_t size = 0;
    int r = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || !low || size < (64u << 10)) return -1;
    out.low = static_cast<char*>(low);
    out.high = out.low + size;
    // What the code after a check may still need: up to 256 KiB, and half of
    // a smaller stack.
    out.floor = out.low + std::min<size_t>(256u << 10, size / 2);
    return 0;
}

char* thread_stack_floor() noexcept {
    static thread_local StackBounds bounds{nullptr, nullptr, nullptr};
    static thread_local bool known = false;
    if (!known) {
        known = true;
        if (current_stack(bounds) < 0) bounds = StackBounds{nullptr, nullptr, nullptr};
    }
    return bounds.floor;
}
#endif

void init_recursion() noexcept {
#ifdef TS_STACK_CHECK
    // The process's main thread (on Linux its thread id is the process id);
    // an import from another thread leaves every thread to its own lookup.
    if (syscall(SYS_gettid) != getpid() || current_stack(main_stack) < 0)
        main_stack = StackBounds{nullptr, nullptr, nullptr};
#endif
}

}  // namespace tessaril
