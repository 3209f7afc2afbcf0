// Owning references.  A Ref owns exactly one strong reference (or none) and
// releases it when it goes out of scope, so every early return on an error
// path releases what the function made.  Ref::steal takes over a new
// reference returned by the C API; Ref::borrow adds one to a borrowed pointer.
//
// The error convention of the whole extension: a function that makes an
// object returns a Ref, empty with an exception set on failure; every other
// function that can fail returns an int, negative with an exception set on
// failure (predicates: 1 true, 0 false, -1 error; actions: 0 or -1).
#pragma once

#include "debug.hpp"

#include <utility>

namespace tessaril {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept {
        TS_ASSERT_LIVE(p);
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter);
    // dropping the result leaks it.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

}  // namespace tessaril
