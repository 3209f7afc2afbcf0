// The native function type, the module context, and argument checking.
//
// The function type mirrors what a Python function offers to introspection
// (names, defaults, annotations, a __dict__, method binding) while its body
// is a C entry point.  Calls arrive through vectorcall (3.8+) or tp_call; on
// 3.8+ the type is a method descriptor, so `instance.method()` calls it
// without making a bound method first.
#include "function.hpp"
#include "internal_type.hpp"
#include "plant.hpp"

#include <structmember.h>

#include <vector>

namespace tessaril {

// ---------------------------------------------------------------- context

static int context_traverse(PyObject* self, visitproc visit, void* arg) {
    // Reports the references the context owns, the same ones context_dealloc drops. The
    // declarations pointer is not among them, as no reference is held through it.
    auto* c = reinterpret_cast<Context*>(self);
    Py_VISIT(c->globals);
    Py_VISIT(c->builtins);
    Py_VISIT(c->property);
    Py_VISIT(c->classmethod);
    Py_VISIT(c->staticmethod);
    Py_VISIT(c->value_error);
    Py_VISIT(c->print);
    return 0;
}

static void context_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by one of the releases below cannot
    // traverse a half-cleared context.
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, context_dealloc)
    auto* c = reinterpret_cast<Context*>(self);
    Py_CLEAR(c->globals);
    Py_CLEAR(c->builtins);
    Py_CLEAR(c->property);
    Py_CLEAR(c->classmethod);
    Py_CLEAR(c->staticmethod);
    Py_CLEAR(c->value_error);
    Py_CLEAR(c->print);
    PyObject_GC_Del(self);
    TS_TRASHCAN_END(self)
}

PyTypeObject ContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Only a result of 0, meaning not found, moves the search on to the builtins and then to the
// NameError. Any other result ends it at once, so an exception from a failed lookup is not
// replaced by a NameError.
Ref lookup_global(Context* ctx, PyObject* name) {
    Ref v;
    int r = dict_get(ctx->globals, name, v);
    if (r == 0) r = dict_get(ctx->builtins, name, v);
    if (r == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

// The exception is made by calling the bound class and raised under the type of the object that
// came back. If that call fails, its own exception is left set instead.
void raise_value_error(Context* ctx, PyObject* msg) {
    Ref exc = call1(ctx->value_error, msg);
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// --------------------------------------------------------------- function

FunctionName::FunctionName(PyObject* self) : name_(load_member(self, offsetof(NativeFunction, name))), text_(nullptr) {
    // text_ points into the UTF-8 buffer kept by the str object, so it is valid only while name_
    // holds that object. A missing name, or one that cannot be encoded such as a lone surrogate,
    // falls back to "?".
    if (name_) text_ = PyUnicode_AsUTF8(name_.get());
    if (!text_) {
        // The encoding error is dropped because the caller is about to raise its own message.
        PyErr_Clear();
        text_ = "?";
    }
}

FunctionName function_name(PyObject* self) { return FunctionName(self); }

PyObject* closure_of(PyObject* f) {
    // The pointer returned is borrowed from the function; no reference is added for the caller.
    PyObject* closure = as_function(f)->closure;
    if (!closure)
        PyErr_Format(PyExc_ReferenceError, "%.200s() was cleared by the garbage collector", function_name(f).c_str());
    return closure;
}

// An empty kwnames tuple counts as no keywords. Keywords are checked before the count, so f(x=1)
// is told that it takes no keywords, not that 0 arguments were given.
int check_one_arg(PyObject* self, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function_name(self).c_str());
        return -1;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", function_name(self).c_str(),
                     nargs);
        return -1;
    }
    return 0;
}

// Identity settles the common case of interned names cheaply. The type check must precede
// PyUnicode_Compare, which accepts only str objects.
static bool same_name(PyObject* key, PyObject* name) {
    return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// The plural "s" depends on n, not on the number given: n = 1 with 3 given reads "takes exactly 1
// positional argument (3 given)".
void raise_positional_count(PyObject* self, const char* bound, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name(self).c_str(), bound, n, n == 1 ? "" : "s", given);
}

void raise_keywords_not_strings(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name(self).c_str());
}

// The key is formatted with %U, so it must already be known to be a str.
void raise_multiple_values(PyObject* self, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name(self).c_str(),
                 key);
}

int check_keyword_names(PyObject* self, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            raise_keywords_not_strings(self);
            return -1;
        }
    }
    return 0;
}

// Nothing is allocated on success: out receives borrowed pointers. The checks run in a fixed
// order, which decides the error reported when a call has several faults: too many positional
// arguments, keywords that are not strings, a parameter given twice, a missing parameter, an
// unknown keyword. nargs must be the plain count, without the vectorcall offset flag.
int parse_fixed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* const* names,
                Py_ssize_t n, PyObject** out) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != n) {
            raise_positional_count(self, "exactly", n, nargs);
            return -1;
        }
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
        return 0;
    }
    if (nargs > n) {
        raise_positional_count(self, "exactly", n, nargs);
        return -1;
    }
    // Has to precede the matching below, because the messages there format the key with %U.
    if (check_keyword_names(self, kwnames) < 0) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // A keyword naming a parameter already given by position.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (same_name(key, names[i])) {
                raise_multiple_values(self, key);
                return -1;
            }
        }
    }
    // Under vectorcall the keyword values follow the positional ones in the same array. With one
    // positional argument and kwnames ("other",), the value of other is args[1].
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    // Each parameter not filled by position searches the keywords, and used counts the parameters
    // found this way.
    for (Py_ssize_t i = nargs; i < n; ++i) {
        out[i] = nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (same_name(key, names[i])) {
                out[i] = kwvalues[k];
                ++used;
                break;
            }
        }
        if (!out[i]) {
            // Every parameter before i has a value by now, so i is the number given up to the gap.
            // For (self, other) called with only other=x, the gap is at i = 0 and the message says
            // 0 given.
            raise_positional_count(self, "exactly", n, i);
            return -1;
        }
    }
    // All parameters are filled here, so a surplus of keywords is the only thing left to detect.
    // With (self, other), one positional argument and the keywords other and extra, used is 1 and
    // nkw is 2, and the loop below names extra.
    if (used == nkw) return 0;
    // Some keyword matched no free parameter: name the first such keyword.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            raise_keywords_not_strings(self);
            return -1;
        }
        bool known = false;
        for (Py_ssize_t i = nargs; i < n && !known; ++i) known = same_name(key, names[i]);
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name(self).c_str(),
                         key);
            return -1;
        }
    }
    // Reached only if kwnames repeats a name; the first value was kept.
    return 0;
}

Ref make_function(Context* ctx, const FunctionInit& init) {
    // PyObject_GC_New leaves the fields after the object header uninitialised, so every member has
    // to be assigned below before the collector or a release can look at it.
    auto* f = PyObject_GC_New(NativeFunction, &NativeFunctionType);
    if (!f) {
        planted_lost_error();
        return Ref();
    }
    f->vectorcall = init.impl;
    f->dictcall = init.dictcall;
    f->fast_get = init.fast_get;
    f->lean_get = init.lean_get;
    f->fast_init = init.fast_init;
    f->fast_set = init.fast_set;
    f->text_signature = init.text_signature;
    f->name = Py_NewRef(init.name);
    f->qualname = Py_NewRef(init.qualname);
    f->module = Py_NewRef(S.module_name);
    f->doc = Py_NewRef(Py_None);
    // Absent defaults are stored as None, whereas absent annotations stay null until
    // get_annotations creates the dict.
    f->defaults = Py_NewRef(init.defaults ? init.defaults : Py_None);
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = Py_XNewRef(init.annotations);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->closure = Py_XNewRef(init.closure);
    f->ctx = reinterpret_cast<Context*>(Py_NewRef(reinterpret_cast<PyObject*>(ctx)));
    // Tracking comes last: from here on a collection may call function_traverse, which reads all
    // the object members.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

static int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->closure);
    // The context is visited although function_clear keeps it. The function owns this reference,
    // and if it went unreported the context would look as if it were held from outside, keeping a
    // dead cycle alive.
    Py_VISIT(reinterpret_cast<PyObject*>(f->ctx));
    return 0;
}

// What a user can put in a cycle goes; the names become the empty string
// (a str subclass could hold a cycle) and the context stays, so the
// function remains safe to call, print or inspect afterwards.
static int function_clear(PyObject* self) {
    auto* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->closure);
    // Py_SETREF stores the new value before releasing the old one, so code run by that release
    // finds a valid name and not null.
    Py_SETREF(f->name, Py_NewRef(S.empty));
    Py_SETREF(f->qualname, Py_NewRef(S.empty));
    return 0;
}

// A function's closure may be another function (an optional cast of an
// optional cast, one per decoration of a shared declaration): freeing a long
// chain goes through the trashcan.
static void function_dealloc(PyObject* self) {
    // Untracked before anything is released, so the collector does not meet a partly torn down
    // function.
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, function_dealloc)
    auto* f = as_function(self);
    // Weak references go first, while the members are still in place, since their callbacks can
    // run code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    // This leaves references to the empty string in both names and leaves ctx alone, so those
    // three are released separately below.
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->ctx);
    PyObject_GC_Del(self);
    TS_TRASHCAN_END(self)
}

static PyObject* function_repr(PyObject* self) {
    // load_member gives an owned reference, which keeps the string alive during formatting even if
    // __qualname__ is replaced meanwhile.
    Ref qualname = load_member(self, offsetof(NativeFunction, qualname));
    return PyUnicode_FromFormat("<function %U at %p>", qualname ? qualname.get() : S.empty, self);
}

// Calls through tp_call: 3.7, PyObject_Call, and C callers with a dict.
static PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return catching([&]() -> PyObject* {
        auto* f = as_function(self);
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
        // A function with a dict entry gets the keywords as they came, possibly null, and skips
        // the conversion below.
        if (f->dictcall) return f->dictcall(f, items, nargs, kwargs);
        Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        if (nkw == 0) return f->vectorcall(self, items, static_cast<size_t>(nargs), nullptr);
        // On 3.7 `f(**d)` hands the caller's own `d` here: the values are
        // held for the whole call, as the function may clear `d`.
        std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw));
        std::vector<Ref> held(static_cast<size_t>(nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = items[i];
        // The tuple owns the keys, held owns the values, and stack only borrows. For f(x, a=2,
        // b=3), stack becomes [x, 2, 3] and kwnames ("a", "b").
        Ref kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        // A bad key is recorded and reported after the critical section, because leaving the
        // function from inside would skip the matching end macro.
        bool named = true;
        TS_BEGIN_CRITICAL_SECTION(kwargs);
        // The k < nkw bound matters if the dict has grown since its size was read: the vectors and
        // the tuple have room for nkw entries only.
        while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                named = false;
                break;
            }
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            held[k] = Ref::borrow(value);
            stack[nargs + k] = value;
            ++k;
        }
        TS_END_CRITICAL_SECTION();
        if (!named) {
            raise_keywords_not_strings(self);
            return nullptr;
        }
        // Another thread may have shrunk the dict meanwhile.
        if (k < nkw && !(kwnames = Ref::steal(PyTuple_GetSlice(kwnames.get(), 0, k)))) return nullptr;
        // If every entry vanished, kwnames is an empty tuple, which the argument checks treat like
        // null. Slots of stack beyond the names are not read.
        return f->vectorcall(self, stack.data(), static_cast<size_t>(nargs), kwnames.get());
    });
}

static PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes a null instance and yields the plain function. Anything else
    // gives a bound method, which puts obj in front of the arguments.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The attributes are read and replaced with load_member and store_member:
// another thread may replace one while this one reads it.
#define TS_FUNCTION_MEMBER(m) offsetof(NativeFunction, m)

// Passes on the reference it was given, or a new one to None when the member is null, as module,
// doc and defaults are after function_clear.
static PyObject* or_none(Ref o) { return o ? o.release() : Py_NewRef(Py_None); }

static PyObject* get_name(PyObject* self, void*) { return or_none(load_member(self, TS_FUNCTION_MEMBER(name))); }
static PyObject* get_qualname(PyObject* self, void*) {
    return or_none(load_member(self, TS_FUNCTION_MEMBER(qualname)));
}

static int set_str(PyObject* self, Py_ssize_t offset, PyObject* value, const char* what) {
    // A null value means deletion, so `del f.__name__` is refused like a value of the wrong type.
    // Holding only str objects here is what lets function_repr use %U and function_name take
    // UTF-8.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    return store_member(self, offset, value);
}

static int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(self, TS_FUNCTION_MEMBER(name), value, "__name__");
}
static int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(self, TS_FUNCTION_MEMBER(qualname), value, "__qualname__");
}

static PyObject* get_defaults(PyObject* self, void*) {
    return or_none(load_member(self, TS_FUNCTION_MEMBER(defaults)));
}
static int set_defaults(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute is the same as setting it to None.
    if (!value) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return store_member(self, TS_FUNCTION_MEMBER(defaults), value);
}

static PyObject* get_kwdefaults(PyObject* self, void*) {
    return or_none(load_member(self, TS_FUNCTION_MEMBER(kwdefaults)));
}
static int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    // As for __defaults__, deletion stores None.
    if (!value) value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return store_member(self, TS_FUNCTION_MEMBER(kwdefaults), value);
}

static PyObject* get_annotations(PyObject* self, void*) {
    auto* f = as_function(self);
    PyObject* result;
    // Creating the dict and taking the result's reference happen in one critical section, so two
    // threads asking first get the same dict and neither can lose it to a concurrent
    // set_annotations. If PyDict_New fails, null is returned with its exception set.
    TS_BEGIN_CRITICAL_SECTION(self);
    if (!f->annotations) f->annotations = PyDict_New();
    result = Py_XNewRef(f->annotations);
    TS_END_CRITICAL_SECTION();
    return result;
}
static int set_annotations(PyObject* self, PyObject* value, void*) {
    // None and deletion both store null, so the next read of __annotations__ gives a new empty
    // dict and not None.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    PyObject* old;
    TS_BEGIN_CRITICAL_SECTION(self);
    old = as_function(self)->annotations;
    as_function(self)->annotations = Py_XNewRef(value);
    TS_END_CRITICAL_SECTION();
    // Released only after the section ends, because dropping the last reference can run arbitrary
    // code. The old value may be null.
    Py_XDECREF(old);
    return 0;
}

static PyObject* get_doc(PyObject* self, void*) { return or_none(load_member(self, TS_FUNCTION_MEMBER(doc))); }
static int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting the docstring sets it to None.
    return store_member(self, TS_FUNCTION_MEMBER(doc), value ? value : Py_None);
}

// inspect.signature() treats a method descriptor with __text_signature__
// like a builtin and parses the text.
static PyObject* get_text_signature(PyObject* self, void*) {
    // This is a plain C pointer copied from FunctionInit and never freed, so the text must outlive
    // the function; string literals do.
    const char* text = as_function(self)->text_signature;
    if (!text) Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

// As for the interpreter's functions: copies are the function itself, and
// pickling names it by module and qualified name (so a function made inside
// `model` cannot be pickled, as a local function could not).
static PyObject* function_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

static PyObject* function_reduce(PyObject* self, PyObject*) {
    return or_none(load_member(self, TS_FUNCTION_MEMBER(qualname)));
}

// function_self serves both copy methods: its second parameter is null for __copy__ and the memo
// for __deepcopy__, and it ignores either.
static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_self, METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function_self)), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null member as None, so __module__ still works after function_clear. The flags
// value 0 makes it writable.
static PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Only the header is set here; init_function_types fills in the rest and has to succeed before
// make_function creates an instance.
PyTypeObject NativeFunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int init_function_types() {
    if (ready_internal_type(ContextType, "tessaril.model_decorator.context", sizeof(Context), context_dealloc,
                            context_traverse) < 0)
        return -1;

    PyTypeObject& t = NativeFunctionType;
#if TS_HAVE_VECTORCALL
    // Tells the interpreter where each instance keeps its own entry point. Without vectorcall
    // support, calls arrive through function_call, which uses the same pointer.
    t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
#endif
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_descr_get = function_descr_get;
    t.tp_getset = function_getset;
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    // The generic __dict__ getter and setter in function_getset find the instance's dict through
    // this offset.
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    t.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
    // The slots and tables above are assigned first because readying a type builds its attributes
    // from them. The method descriptor flag promises that calling the function with the instance
    // as first argument equals calling the bound method, which function_descr_get must keep true.
    return ready_internal_type(t, "tessaril.model_decorator.function", sizeof(NativeFunction), function_dealloc,
                               function_traverse, function_clear, TS_TPFLAGS_VECTORCALL | TS_TPFLAGS_METHOD_DESCRIPTOR);
}

}  // namespace tessaril
