// The module shell: multi-phase initialisation, the load sequence that
// builds the namespace and the two class registries, and the registry
// queries and serialisation functions.
//
// The module keeps no per-module state: everything its functions need (the
// namespace for call-time lookups of globals, the builtins bound at load)
// is reached through the Context object each function holds.
#include "dicts.hpp"
#include "engine.hpp"
#include "module_shell.hpp"
#include "plant.hpp"
#include "recursion.hpp"
#include "type_slots.hpp"

namespace tessaril {

// ------------------------------------------------------------------ queries

// model_fields(cls) / model_fields_flat(cls); `closure` names the registry.
static PyObject* registry_query_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (check_one_arg(self, TS_NARGS(nargsf), kwnames) < 0) return nullptr;
    PyObject* cls = args[0];
    if (Py_TYPE(cls) != &PyType_Type && cls != Py_None) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "cls",
                     "type", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    PyObject* registry_name = closure_of(self);
    if (!registry_name) return nullptr;
    Ref registry = lookup_global(as_function(self)->ctx, registry_name);
    if (!registry) return nullptr;
    return PyObject_GetItem(registry.get(), cls);
}

static PyObject* raw_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (check_one_arg(self, TS_NARGS(nargsf), kwnames) < 0) return nullptr;
    // Ordinary attribute lookup, so properties and __getattr__ on the object take part.
    PyObject* data = PyObject_GetAttr(args[0], S._data);
    planted_leak(data);
    planted_use_after_free();
    planted_race();
    return data;
}

// Evaluates json.dumps(raw(obj)) in Python's order: the encoder is resolved before raw is looked
// up and called, so a missing json global is reported before the object is touched. Both names are
// read from the globals per call, and a replaced raw is therefore honoured.
static PyObject* dumps_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (check_one_arg(self, TS_NARGS(nargsf), kwnames) < 0) return nullptr;
    Context* ctx = as_function(self)->ctx;
    Ref json = lookup_global(ctx, S.json);
    if (!json) return nullptr;
    Ref encode = getattr(json.get(), S.dumps);
    if (!encode) return nullptr;
    Ref raw = lookup_global(ctx, S.raw);
    if (!raw) return nullptr;
    Ref data = call1(raw.get(), args[0]);
    if (!data) return nullptr;
    // release() passes ownership to the caller; a failed call gives an empty Ref and hence null.
    return call1(encode.get(), data.get()).release();
}

// ------------------------------------------------------------ load sequence

// globals[name] = value, for a value just made: 0, or -1 (also when the
// value could not be made).
static int bind(PyObject* globals, PyObject* name, const Ref& value) {
    // PyDict_SetItem takes its own reference, so the caller's Ref still drops its own. An empty
    // value leaves the dict untouched and keeps the exception set by whatever failed to make it.
    return value ? PyDict_SetItem(globals, name, value.get()) : -1;
}

static Ref builtin(PyObject* builtins, PyObject* name) {
    Ref v;
    // Only a result of 0, meaning absent, becomes NameError; a negative result is passed on
    // without replacing its error.
    if (dict_get(builtins, name, v) == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

// Level 0 is an absolute import; level 1 starts from the package holding this module, which the
// import machinery works out from globals. That is why globals is passed.
static Ref import(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

// `from <module> import <names>`, binding each name in order.
static int import_from(PyObject* globals, PyObject* module_name, int level, std::initializer_list<PyObject*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (PyObject* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    Ref module = import(module_name, globals, fromlist.get(), level);
    if (!module) return -1;
    for (PyObject* name : names) {
        Ref value = getattr(module.get(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        if (bind(globals, name, value) < 0) return -1;
    }
    return 0;
}

// Amounts to cast(Dict, WeakKeyDictionary()). typing.cast returns its second argument unchanged,
// so the result is the weak dictionary itself and an entry goes away when its class dies. typing,
// Dict and weakref must already be bound in the globals.
static Ref make_registry(Context* ctx) {
    Ref typing = lookup_global(ctx, S.typing);
    if (!typing) return Ref();
    Ref dict_alias = lookup_global(ctx, S.Dict);
    if (!dict_alias) return Ref();
    Ref weakref = lookup_global(ctx, S.weakref);
    if (!weakref) return Ref();
    Ref cast = getattr(typing.get(), S.cast);
    if (!cast) return Ref();
    Ref factory = getattr(weakref.get(), S.WeakKeyDictionary);
    if (!factory) return Ref();
    Ref registry = call0(factory.get());
    if (!registry) return Ref();
    return call2(cast.get(), dict_alias.get(), registry.get());
}

static Ref new_context(PyObject* globals, PyObject* builtins) {
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Context, &ContextType)));
    if (!owner) return Ref();
    Context* ctx = reinterpret_cast<Context*>(owner.get());
    ctx->globals = Py_NewRef(globals);
    ctx->builtins = Py_NewRef(builtins);
    // PyObject_GC_New does not clear these fields. They must be null before tracking, so that a
    // collection, or the early return below, never meets a garbage pointer.
    ctx->property = ctx->classmethod = ctx->staticmethod = ctx->value_error = ctx->print = nullptr;
    ctx->declarations = nullptr;
    PyObject_GC_Track(owner.get());
    // 1. builtins bound once
    PyObject** bound[] = {&ctx->property, &ctx->classmethod, &ctx->staticmethod, &ctx->value_error, &ctx->print};
    // Runs parallel to bound: index 3 pairs ctx->value_error with S.ValueError. A new builtin
    // needs an entry in both arrays and a higher loop limit.
    PyObject* bound_names[] = {S.property, S.classmethod, S.staticmethod, S.ValueError, S.print};
    for (size_t i = 0; i < 5; ++i) {
        Ref value = builtin(builtins, bound_names[i]);
        // Dropping owner here releases the half-filled context; slots not reached are still null.
        if (!value) return Ref();
        *bound[i] = value.release();
    }
    return owner;
}

// The native declaration types, if the declarations module is loaded (the
// load sequence's import of fields.bases loads it); never imports anything.
static const DeclarationsApi* find_declarations() {
    // PyImport_GetModule only consults sys.modules. Every failure in this function clears the
    // error and gives null, so absent declarations do not stop the load.
    Ref name = Ref::steal(PyUnicode_FromString(TS_DECLARATIONS_MODULE));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    PyObject* dict = module && PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
    Ref capsule;
    if (!dict || dict_get(dict, S._C_API, capsule) <= 0 || !PyCapsule_IsValid(capsule.get(), TS_DECLARATIONS_CAPSULE)) {
        PyErr_Clear();
        return nullptr;
    }
    auto* api = static_cast<const DeclarationsApi*>(PyCapsule_GetPointer(capsule.get(), TS_DECLARATIONS_CAPSULE));
    // The struct sizes must agree as well as the version, because both modules access the same
    // objects directly. For example, a matching version with a multi_size 8 bytes larger still
    // gives null.
    if (!api || api->version != DECLARATIONS_API_VERSION || api->field_size != sizeof(FieldObject) ||
        api->proxy_size != sizeof(ProxyFieldObject) || api->multi_size != sizeof(MultiFieldObject)) {
        PyErr_Clear();
        return nullptr;
    }
    // The result is a plain pointer that owns nothing; the capsule reference is dropped on return,
    // so the table has to outlive its users.
    return api;
}

static Ref module_function(Context* ctx, vectorcallfunc impl, PyObject* name, PyObject* closure, PyObject* annotations,
                           const char* signature) {
    FunctionInit init{impl, name, name, closure, nullptr, annotations};
    init.text_signature = signature;
    return make_function(ctx, init);
}

// The native types and the load-time probes of the interpreter (its
// recursion limits, generic class slots, dict layouts and watcher), once per
// process: 0, or -1 with an exception set (a later load tries again).
static int ready_types() {
    static bool done = false;
    if (done) return 0;
    init_recursion();
    if (init_function_types() < 0 || init_tables_type() < 0 || init_accessor_types() < 0 || init_slots() < 0 ||
        init_dicts() < 0)
        return -1;
    done = true;
    return 0;
}

static int module_exec(PyObject* module) noexcept {
    return catching([&]() -> int {
        if (init_state() < 0 || ready_types() < 0) return -1;
        PyObject* globals = PyModule_GetDict(module);
        PyObject* builtins = PyEval_GetBuiltins();
        if (!globals || !builtins) return -1;
        Ref owner = new_context(globals, builtins);
        if (!owner) return -1;
        Context* ctx = reinterpret_cast<Context*>(owner.get());
        // 2-4. json, weakref, typing
        for (PyObject* name : {S.json, S.weakref, S.typing})
            if (bind(globals, name, import(name, globals, nullptr, 0)) < 0) return -1;
        // 5. from typing import Dict, Set
        if (import_from(globals, S.typing, 0, {S.Dict, S.Set}) < 0) return -1;
        // 6. from ..fields.bases import ProxyField, Field, MultiField
        if (import_from(globals, S.fields_bases, 1, {S.ProxyField, S.Field, S.MultiField}) < 0) return -1;
        ctx->declarations = find_declarations();
        // 7-8. the registries
        if (bind(globals, S._fields, make_registry(ctx)) < 0) return -1;
        if (bind(globals, S._flat_fields, make_registry(ctx)) < 0) return -1;
        // 9. the functions, each with its own annotations dict
        Ref annotations = Ref::steal(PyDict_New());
        if (!annotations || PyDict_SetItem(annotations.get(), S.cls, S.type) < 0) return -1;
        Ref flat_annotations = Ref::steal(PyDict_Copy(annotations.get()));
        if (!flat_annotations) return -1;
        if (bind(globals, S.model_fields,
                 module_function(ctx, guarded<registry_query_impl>, S.model_fields, S._fields, annotations.get(),
                                 "(cls, /)")) < 0 ||
            bind(globals, S.model_fields_flat,
                 module_function(ctx, guarded<registry_query_impl>, S.model_fields_flat, S._flat_fields,
                                 flat_annotations.get(), "(cls, /)")) < 0 ||
            bind(globals, S.raw, module_function(ctx, guarded<raw_impl>, S.raw, nullptr, nullptr, "(obj, /)")) < 0 ||
            bind(globals, S.dumps, module_function(ctx, guarded<dumps_impl>, S.dumps, nullptr, nullptr, "(obj, /)")) <
                0 ||
            bind(globals, S.model, make_model_function(ctx)) < 0)
            return -1;
        return 0;
    });
}

// The state of state.hpp is made by module_exec, once the module exists.
static PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    return new_module_in_main_interpreter(spec, "tessaril.model_decorator");
}

// Empty because module_exec binds the functions itself, each tied to the context.
static PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot module_slots[] = {TS_MODULE_SLOTS(module_create, module_exec)};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "model_decorator", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace tessaril

// Built with hidden visibility: the init function is the one symbol exported
// (3.7 and 3.8 do not mark PyMODINIT_FUNC so themselves).
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_model_decorator(void) {
    // Returns the definition, not a module; the import system then runs the create slot and after
    // it the exec slot.
    return PyModuleDef_Init(&tessaril::module_def);
}
