// The native function type and the module context.
//
// Every function the module defines or makes at run time (the module
// functions, `capture`, the optional cast, the generated `__init__` and
// `__eq__`, the accessors' methods) is a NativeFunction: a C entry point
// plus the attributes a Python function has (`__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`,
// `__annotations__`, `__dict__`), binding as a method when it sits on a
// class and called through vectorcall where the interpreter has it.  The
// `closure` is the state the function works on (a decoration's tables, a
// wrapped cast, captured metadata), and `ctx` the module context that gives
// it the module's globals and the builtins bound at load.
//
// Lifetime under the cyclic GC: a function's tp_clear drops what a user can
// make part of a cycle (closure, defaults, __dict__, ...) and replaces its
// names by the empty string, as the interpreter does for its own functions;
// every entry point checks its closure, so a function reached during a
// collection raises instead of touching freed state.  Contexts, tables and
// field states have no tp_clear: every cycle through them also runs through
// a dict, a class or a function, which breaks it, so their members stay
// valid until they are freed.
#pragma once

#include "declarations.hpp"
#include "protocol.hpp"
#include "recursion.hpp"
#include "state.hpp"

#include <new>
#include <type_traits>

namespace tessaril {

// State of one load of the module, shared by all of its functions.
struct Context {
    PyObject_HEAD PyObject* globals;  // the module's namespace
    PyObject* builtins;               // the builtins namespace seen at load
    // Builtins bound once at load; later changes to builtins do not reach them.
    PyObject* property;
    PyObject* classmethod;
    PyObject* staticmethod;
    PyObject* value_error;
    PyObject* print;
    // The native declaration types found at load, or null (then every
    // declaration takes the attribute protocol).
    const DeclarationsApi* declarations;
};

extern PyTypeObject ContextType;

struct NativeFunction;

// Entry taking the keywords as a dict; used by functions with **kwargs so a
// call through tp_call or tp_init does not first turn the dict into names.
// The dict is the caller's: the entry must copy it before any code runs.
using DictCall = PyObject* (*)(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs);

// Entries the native descriptor slots use to skip argument parsing; they
// behave exactly as the function called with (descriptor, instance, ...).
using FastGet = PyObject* (*)(PyObject* closure, PyObject* instance);
using FastSet = int (*)(PyObject* closure, PyObject* instance, PyObject* value);
// A read made of loads and comparisons only, which runs nothing and takes
// no reference but the result's, entered by the `__get__` slot with the
// slot's own arguments (an instance, never null) and the closure: the value,
// or, where it cannot answer, what descr_get_rest (type_slots.hpp) gives for
// the same arguments.  Handing the call on itself lets the slot enter it
// with a jump, keeping nothing across it.
using LeanGet = PyObject* (*)(PyObject* self, PyObject* instance, PyObject* type, PyObject* closure);

// The call of an `__init__` with `self` first and no keyword, entered by
// calling a class (type_slots.cpp) with the arguments after `self`: it
// behaves exactly as the function called with (self, *rest).
using FastInit = PyObject* (*)(PyObject* closure, PyObject* self, PyObject* const* rest, Py_ssize_t nrest);

struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;  // the entry point, always set
    DictCall dictcall;                        // optional
    FastGet fast_get;                         // optional, for `__get__` functions
    FastSet fast_set;                         // optional, for `__set__` functions
    LeanGet lean_get;                         // optional, beside fast_get
    FastInit fast_init;                       // optional, for `__init__` functions
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* closure;           // null once the GC has cleared the function
    Context* ctx;                // never null
    const char* text_signature;  // for inspect.signature and help(); may be null
};

extern PyTypeObject NativeFunctionType;

inline bool is_native_function(PyObject* o) { return Py_TYPE(o) == &NativeFunctionType; }
inline NativeFunction* as_function(PyObject* o) { return reinterpret_cast<NativeFunction*>(o); }

// The closure of a function that needs one, or null with an exception set
// when the garbage collector has already cleared it.
PyObject* closure_of(PyObject* f);

// Runs `call()` where no C++ exception may pass (an entry point from the
// interpreter): allocation failure becomes MemoryError, anything else a
// SystemError, and the call then fails as the interpreter expects (null or
// -1).
template <typename Call>
auto catching(Call call) noexcept -> decltype(call()) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tessaril: unexpected C++ exception");
    }
    if constexpr (std::is_pointer<decltype(call())>::value)
        return nullptr;
    else
        return -1;
}

// Every entry point of a function runs behind this: the interpreter's
// recursion accounting (recursion through native code alone must end in
// RecursionError) and catching().
template <typename Call>
PyObject* guarded_call(Call call) noexcept {
    TS_ASSERT(!PyErr_Occurred());
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    return catching([&] {
        PyObject* result = call();
        TS_ASSERT_RESULT(result);
        return result;
    });
}

template <PyObject* (*F)(PyObject*, PyObject* const*, size_t, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return guarded_call([&] { return F(self, args, nargsf, kwnames); });
}

template <PyObject* (*F)(NativeFunction*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded_dict(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
    return guarded_call([&] { return F(f, args, nargs, kwargs); });
}

struct FunctionInit {
    vectorcallfunc impl;
    PyObject* name;                   // borrowed
    PyObject* qualname;               // borrowed
    PyObject* closure = nullptr;      // borrowed
    PyObject* defaults = nullptr;     // borrowed
    PyObject* annotations = nullptr;  // borrowed
    DictCall dictcall = nullptr;
    FastGet fast_get = nullptr;
    FastSet fast_set = nullptr;
    LeanGet lean_get = nullptr;
    FastInit fast_init = nullptr;
    const char* text_signature = nullptr;
};

Ref make_function(Context* ctx, const FunctionInit& init);

// Module globals at call time: module namespace, then builtins, then
// NameError "name '%U' is not defined".
Ref lookup_global(Context* ctx, PyObject* name);

// Raises the module's own ValueError (the builtin bound at load) with `msg`.
void raise_value_error(Context* ctx, PyObject* msg);

// Argument checks with the module's fixed message forms: 0, or -1 with the
// TypeError set.
//   one positional argument, no keywords
[[nodiscard]] int check_one_arg(PyObject* self, Py_ssize_t nargs, PyObject* kwnames);
//   `n` parameters, all required, by position or by keyword; fills `out`
//   with pointers into the caller's arguments, which live for the call
[[nodiscard]] int parse_fixed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              PyObject* const* names, Py_ssize_t n, PyObject** out);
//   the function's __name__ for a message, held while the message is made
//   (a temporary lives to the end of the full expression)
class FunctionName {
public:
    explicit FunctionName(PyObject* self);
    const char* c_str() const noexcept { return text_; }

private:
    Ref name_;
    const char* text_;
};
FunctionName function_name(PyObject* self);
//   "f() takes <bound> <n> positional argument(s) (<given> given)", bound
//   being "exactly", "at most" or "at least"
void raise_positional_count(PyObject* self, const char* bound, Py_ssize_t n, Py_ssize_t given);
//   "f() keywords must be strings"
void raise_keywords_not_strings(PyObject* self);
//   "f() got multiple values for keyword argument '<key>'"
void raise_multiple_values(PyObject* self, PyObject* key);
//   every keyword name is a str (the interpreter checks this only from 3.9)
[[nodiscard]] int check_keyword_names(PyObject* self, PyObject* kwnames);

[[nodiscard]] int init_function_types();

}  // namespace tessaril
