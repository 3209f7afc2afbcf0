// The module shell: multi-phase initialisation, the load sequence that
// builds the namespace and the two class registries, and the registry
// queries and serialisation functions.
//
// The module keeps no per-module state: everything its functions need (the
// namespace for call-time lookups of globals, the builtins bound at load)
// is reached through the Context object each function holds.
#include "model.hpp"

namespace tessaril {

// Serves the registry lookups and the raw and dumps functions, and builds the namespace they run
// in. The import system first has the create slot make a module object named from the spec, then
// has the exec slot fill it: names and types, a Context holding globals and builtins, imports, the
// two registries, and last the functions. Each step reads what earlier ones bound, so the order
// matters. The query functions keep only the name of their registry and look it up when called,
// and dumps finds json and raw in the same way.
static PyObject* qn_model_fields;
static PyObject* qn_model_fields_flat;
static PyObject* qn_raw;
static PyObject* qn_dumps;

// ------------------------------------------------------------------ queries

// model_fields(cls) / model_fields_flat(cls); `closure` names the registry.
static PyObject* registry_query_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    // nargsf can carry the vectorcall offset flag beside the count, so TS_NARGS is applied first;
    // args[0] is read only once the check has passed.
    if (!check_one_arg(self, TS_NARGS(nargsf), kwnames)) return nullptr;
    PyObject* cls = args[0];
    // The test is for exactly type, not a subclass of it: a class whose metaclass is ABCMeta is
    // refused with "expected type, got ABCMeta". None gets past this test and fails later, when
    // the weak dictionary tries to make a weak reference to it.
    if (Py_TYPE(cls) != &PyType_Type && cls != Py_None) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "cls", "type", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    NativeFunction* f = as_function(self);
    // The closure is the text _fields or _flat_fields, set at load; this one lookup is all that
    // differs between the two public functions.
    Ref registry = lookup_global(f->ctx, f->closure);
    if (!registry) return nullptr;
    // A class that was never registered raises KeyError here. Otherwise the caller gets the stored
    // object itself, not a copy, so changing it changes the registry's entry.
    return PyObject_GetItem(registry.get(), cls);
}

static PyObject* raw_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!check_one_arg(self, TS_NARGS(nargsf), kwnames)) return nullptr;
    // Hands out the object held under _data without copying it; an argument with no such attribute
    // raises AttributeError.
    return PyObject_GetAttr(args[0], S._data);
}

static PyObject* dumps_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!check_one_arg(self, TS_NARGS(nargsf), kwnames)) return nullptr;
    Context* ctx = as_function(self)->ctx;
    // The steps keep the evaluation order of json.dumps(raw(obj)): the encoder is found before raw
    // is looked up or the argument touched, so a missing json is reported first.
    Ref json = lookup_global(ctx, S.json);
    if (!json) return nullptr;
    Ref encode = getattr(json.get(), S.dumps);
    if (!encode) return nullptr;
    Ref raw = lookup_global(ctx, S.raw);
    if (!raw) return nullptr;
    Ref data = call1(raw.get(), args[0]);
    if (!data) return nullptr;
    return call1(encode.get(), data.get()).release();
}

// ------------------------------------------------------------ load sequence

static bool bind(PyObject* globals, PyObject* name, const Ref& value) {
    // An empty value counts as failure, with the exception left as its maker set it, so a call
    // that may fail can be passed straight in as the argument. The dict takes its own reference.
    return value && PyDict_SetItem(globals, name, value.get()) == 0;
}

static Ref builtin(PyObject* builtins, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(builtins, name);
    if (!v) {
        // A null result means either a missing key or a failed lookup; NameError is raised only
        // for the first, so a real error is not overwritten.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::borrow(v);
}

static Ref import(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    // Level 0 is an absolute import, level 1 is relative to the package recorded in globals. With
    // a null fromlist a dotted name would yield its top package, with a non-empty one the last
    // module.
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

// `from <module> import <names>`, binding each name in order.
static bool import_from(PyObject* globals, PyObject* module_name, int level,
                        std::initializer_list<PyObject*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, and the interned names must keep theirs, hence the new
    // one for each slot.
    for (PyObject* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    Ref module = import(module_name, globals, fromlist.get(), level);
    if (!module) return false;
    for (PyObject* name : names) {
        Ref value = getattr(module.get(), name);
        if (!value) {
            // Only a missing attribute becomes ImportError; other exceptions pass through
            // unchanged. Names bound before the failure stay in globals.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return false;
        }
        if (!bind(globals, name, value)) return false;
    }
    return true;
}

// Evaluates cast(Dict, WeakKeyDictionary()) from names already in globals, so typing, Dict and
// weakref must be bound first. Each step runs only if the one before succeeded, which keeps the
// first exception. typing.cast returns its second argument, so the result is a fresh weak
// dictionary whose keys do not keep classes alive.
static Ref make_registry(Context* ctx) {
    Ref typing = lookup_global(ctx, S.typing);
    Ref dict_alias = typing ? lookup_global(ctx, S.Dict) : Ref();
    Ref weakref = dict_alias ? lookup_global(ctx, S.weakref) : Ref();
    if (!weakref) return Ref();
    Ref cast = getattr(typing.get(), S.cast);
    Ref factory = cast ? getattr(weakref.get(), S.WeakKeyDictionary) : Ref();
    Ref registry = factory ? call0(factory.get()) : Ref();
    if (!registry) return Ref();
    return call2(cast.get(), dict_alias.get(), registry.get());
}

// Called from C, so no C++ exception may leave it: the handlers turn each into a Python one and
// return -1.
static int module_exec(PyObject* module) noexcept {
    try {
        if (!init_names() || !init_types()) return -1;
        PyObject* globals = PyModule_GetDict(module);
        PyObject* builtins = PyEval_GetBuiltins();
        if (!globals || !builtins) return -1;

        Ref owner = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Context, &ContextType)));
        if (!owner) return -1;
        Context* ctx = reinterpret_cast<Context*>(owner.get());
        ctx->globals = Py_NewRef(globals);
        ctx->builtins = Py_NewRef(builtins);
        // PyObject_GC_New leaves these fields uninitialised. They must be null before tracking,
        // since the lookups below can trigger a collection while some are still unset.
        ctx->property = ctx->classmethod = ctx->staticmethod = ctx->value_error = ctx->print = nullptr;
        PyObject_GC_Track(owner.get());
        // 1. builtins bound once
        PyObject** bound[] = {&ctx->property, &ctx->classmethod, &ctx->staticmethod, &ctx->value_error,
                              &ctx->print};
        // Matched to the array above by index: ValueError is fourth in both, so it lands in
        // value_error. A new entry needs the same place in both arrays and a higher loop bound.
        PyObject* bound_names[] = {S.property, S.classmethod, S.staticmethod, S.ValueError, S.print};
        for (size_t i = 0; i < 5; ++i) {
            Ref value = builtin(builtins, bound_names[i]);
            if (!value) return -1;
            *bound[i] = value.release();
        }
        // 2-4. json, weakref, typing
        for (PyObject* name : {S.json, S.weakref, S.typing})
            if (!bind(globals, name, import(name, globals, nullptr, 0))) return -1;
        // 5. from typing import Dict, Set
        if (!import_from(globals, S.typing, 0, {S.Dict, S.Set})) return -1;
        // 6. from ..fields.bases import ProxyField, Field, MultiField
        if (!import_from(globals, S.fields_bases, 1, {S.ProxyField, S.Field, S.MultiField})) return -1;
        // 7-8. the registries
        if (!bind(globals, S._fields, make_registry(ctx))) return -1;
        if (!bind(globals, S._flat_fields, make_registry(ctx))) return -1;
        // 9. the functions
        Ref annotations = Ref::steal(PyDict_New());
        if (!annotations || PyDict_SetItem(annotations.get(), S.cls, S.type) < 0) return -1;
        // A separate copy, so that editing the annotations of one function cannot alter those of
        // the other.
        Ref flat_annotations = Ref::steal(PyDict_Copy(annotations.get()));
        if (!flat_annotations) return -1;
        FunctionInit fields_init{guarded<registry_query_impl>, S.model_fields, "model_fields", S._fields,
                                 nullptr, annotations.get()};
        FunctionInit flat_init{guarded<registry_query_impl>, S.model_fields_flat, "model_fields_flat",
                               S._flat_fields, nullptr, flat_annotations.get()};
        FunctionInit raw_init{guarded<raw_impl>, S.raw, "raw"};
        FunctionInit dumps_init{guarded<dumps_impl>, S.dumps, "dumps"};
        fields_init.text_signature = flat_init.text_signature = "(cls, /)";
        raw_init.text_signature = dumps_init.text_signature = "(obj, /)";
        if (!bind(globals, S.model_fields, make_function(ctx, fields_init, &qn_model_fields)) ||
            !bind(globals, S.model_fields_flat, make_function(ctx, flat_init, &qn_model_fields_flat)) ||
            !bind(globals, S.raw, make_function(ctx, raw_init, &qn_raw)) ||
            !bind(globals, S.dumps, make_function(ctx, dumps_init, &qn_dumps)) ||
            !bind(globals, S.model, make_model_function(ctx)))
            return -1;
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tessaril: unexpected C++ exception");
    }
    return -1;
}

// The module object, named as the import system's spec says.
static PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    // Creation runs before the exec slot, so the names must be made here already for S.name to be
    // usable.
    if (!init_names()) return nullptr;
    Ref name = getattr(spec, S.name);
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

static PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef TS_DECLARE_ONE_INTERPRETER
    // The types and the lookup caches are process-wide, and version tags are
    // counted per interpreter from 3.12: a second interpreter could make a
    // cached (class, tag) pair name a class of another.  Subinterpreters get
    // an ImportError instead.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The zero is the per-module state size; multi-phase initialisation rejects a negative one.
static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "model_decorator",
    nullptr,
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace tessaril

// Returns the definition, not a module; the import system then runs the slots, so no module code
// has run yet at this point.
extern "C" PyMODINIT_FUNC PyInit_model_decorator(void) { return PyModuleDef_Init(&tessaril::module_def); }
