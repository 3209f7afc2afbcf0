// The decorator: `model`, its deferred form `capture`, and the three phases
// of one decoration run on one fresh Tables object:
//   classification  walks the class's own namespace and files every entry;
//   components      asks multi-fields for their keys and checks collisions
//                   (a reserved name met earlier is refused after this);
//   assembly        makes the generated class, registers it, installs the
//                   accessors and the carried-over attributes.
// Nothing is cached between decorations; module globals (Field, ProxyField,
// MultiField, _fields, _flat_fields) are looked up when a step uses them.
#include "casts.hpp"
#include "declaration_access.hpp"
#include "engine.hpp"
#include "type_slots.hpp"

namespace tessaril {

// Raises the module's ValueError "Error creating model <name>" followed by
// the formatted pieces of `rest` (at most four).
static void model_error(Tables* t, std::initializer_list<PyObject*> rest) {
    // When the class name can't be read, that error stays set in place of the ValueError, so
    // callers return failure after this call without checking which exception they got.
    Ref cls_name = getattr(t->cls, S.__name__);
    if (!cls_name) return;
    PyObject* pieces[6] = {S.msg_creating, cls_name.get()};
    size_t n = 2;
    for (PyObject* piece : rest)
        if (n < 6) pieces[n++] = piece;
    Ref msg = join_formatted(pieces, n);
    if (msg) raise_value_error(t->ctx, msg.get());
}

// ----------------------------------------------------------- optional cast

static PyObject* optional_cast_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (check_one_arg(self, TS_NARGS(nargsf), kwnames) < 0) return nullptr;
    PyObject* wrapped = closure_of(self);
    if (!wrapped) return nullptr;
    // None is answered before the wrapped cast is reached: with int wrapped, None gives None,
    // where int(None) would raise TypeError.
    if (args[0] == Py_None) return Py_NewRef(Py_None);
    return call1(wrapped, args[0]).release();
}

// An optional cast is recognised by its entry point, not by its name or a type of its own. The
// result is a bare pointer into the wrapper's closure, so a caller that may run Python code must
// take its own reference first, as apply_optional_cast does.
PyObject* optional_cast_inner(PyObject* cast) {
    if (!is_native_function(cast) || as_function(cast)->vectorcall != guarded<optional_cast_impl>) return nullptr;
    return as_function(cast)->closure;  // null once cleared: the call then raises
}

// Walks inward until `hold` is no longer an optional cast, then runs that one on the value. With
// int wrapped twice and the value "7", the first pass holds the inner wrapper, the second holds
// int, and int("7") gives 7. None returns on the first pass, before any level is counted.
Ref apply_optional_cast(PyObject* inner, PyObject* value) {
    RecursionCount depth;
    Ref hold;
    do {
        if (value == Py_None) return Ref::borrow(Py_None);
        if (!depth.enter()) return Ref();
        // The new reference is taken before the old one in `hold` is dropped. The outer wrapper
        // may be what keeps `inner` alive, so the reverse order could free it.
        hold = Ref::borrow(inner);
    } while ((inner = optional_cast_inner(hold.get())));
    return apply_plain_cast(hold.get(), kind_of_cast(hold.get()), value);
}

// The wrapped cast becomes the function's closure, which is where optional_cast_impl and
// optional_cast_inner look for it.
static Ref make_optional_cast(Context* ctx, PyObject* wrapped) {
    FunctionInit init{guarded<optional_cast_impl>, S._cast, S.qn_optional_cast, wrapped};
    init.text_signature = "(value, /)";
    return make_function(ctx, init);
}

// ---------------------------------------------------------- classification

static bool is_reserved(PyObject* name) {
    // A class namespace can hold keys that are not strings. Those can't equal a reserved name, and
    // PyUnicode_Compare must not be given them.
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_Compare(name, S._data) == 0 || PyUnicode_Compare(name, S._compounds) == 0;
}

// name.startswith("__") or name.endswith("__"): 1, 0 or -1.
static int dunder_affix(PyObject* name, bool at_start) {
    // The last argument of PyUnicode_Tailmatch picks the end to test: -1 for the start, 1 for the
    // finish. Other objects, str subclasses included, go through their own startswith or endswith,
    // so an override is honoured and a key without the method raises.
    if (PyUnicode_CheckExact(name))
        return static_cast<int>(PyUnicode_Tailmatch(name, S.dunder, 0, PY_SSIZE_T_MAX, at_start ? -1 : 1));
    Ref method = getattr(name, at_start ? S.startswith : S.endswith);
    if (!method) return -1;
    Ref r = call1(method.get(), S.dunder);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Copies key and value pairs into a dict; a key already present takes the later value. A failure
// midway leaves the earlier pairs in `target`.
static int items_into(PyObject* target, PyObject* source_items) {
    Ref it = Ref::steal(PyObject_GetIter(source_items));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, value;
        if (unpack_pair(item.get(), key, value) < 0 || PyDict_SetItem(target, key.get(), value.get()) < 0) return -1;
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells them apart.
    return PyErr_Occurred() ? -1 : 0;
}

// Files one declaration under exactly one of compounds, multi_fields and basic, besides fields and
// casts, which receive every declaration. It also writes to the declaration itself: its name, its
// metadata defaults and, when optional, its cast.
static int classify_field(Tables* t, PyObject* keys, PyObject* name, PyObject* decl) {
    Context* ctx = t->ctx;
    Ref cast = getattr(decl, S.cast);
    if (!cast || PyDict_SetItem(t->casts, name, cast.get()) < 0) return -1;
    if (PyDict_SetItem(t->fields, name, decl) < 0) return -1;
    if (PyObject_SetAttr(decl, S.name, name) < 0) return -1;
    if (PyObject_SetAttr(decl, S.metadata_defaults, t->metadata) < 0) return -1;
    // Read only after metadata_defaults is assigned, so a declaration that works out its metadata
    // from the defaults sees those of this decoration.
    Ref metadata = getattr(decl, S.metadata);
    if (!metadata) return -1;
    int optional = metadata_optional(metadata.get());
    if (optional < 0) return -1;
    if (optional) {
        // The cast is read again because the assignments and the metadata lookup above may run
        // Python code that changes it.
        Ref inner = getattr(decl, S.cast);
        if (!inner) return -1;
        Ref wrapper = make_optional_cast(ctx, inner.get());
        // The wrapper replaces the plain cast both on the declaration and in the casts table, so
        // the two agree. assemble later reads the cast from the declaration and thus gets the
        // wrapper.
        if (!wrapper || PyObject_SetAttr(decl, S.cast, wrapper.get()) < 0 ||
            PyDict_SetItem(t->casts, name, wrapper.get()) < 0)
            return -1;
    }
    // ProxyField is tested before MultiField, so a declaration that is an instance of both is
    // filed as a compound.
    Ref proxy_field = lookup_global(ctx, S.ProxyField);
    if (!proxy_field) return -1;
    int r = PyObject_IsInstance(decl, proxy_field.get());
    if (r < 0) return -1;
    if (r) {
        if (PySet_Add(keys, name) < 0 || PyDict_SetItem(t->compounds, name, decl) < 0) return -1;
        Ref method = getattr(decl, S.flat_fields);
        if (!method) return -1;
        // The empty first slot is the spare one that the vectorcall offset flag promises the
        // callee. The call passes no positional argument; the field name goes as the value of the
        // keyword in prefix_kwnames.
        PyObject* stack[2] = {nullptr, name};
        Ref reported = Ref::steal(vcall(method.get(), stack + 1, 0 | TS_ARGS_OFFSET, consts.prefix_kwnames));
        if (!reported) return -1;
        Ref items = call_items(reported.get());
        return items ? items_into(t->flat_fields, items.get()) : -1;
    }
    Ref multi_field = lookup_global(ctx, S.MultiField);
    if (!multi_field) return -1;
    r = PyObject_IsInstance(decl, multi_field.get());
    if (r < 0) return -1;
    // The name is not put in `keys` yet: collect_components adds it once the field's own
    // components have been checked.
    if (r) return PyDict_SetItem(t->multi_fields, name, decl);
    if (PySet_Add(keys, name) < 0 || PyDict_SetItem(t->basic, name, decl) < 0) return -1;
    return PyDict_SetItem(t->flat_fields, name, decl);
}

// Files every entry, a reserved name included: its error waits until the
// whole class body has been read (see decorate), and `reserved` keeps the
// first such name met.
static int classify(Tables* t, PyObject* keys, PyObject* properties, PyObject* methods, PyObject* static_values,
                    Ref& reserved) {
    Context* ctx = t->ctx;
    // Only the class's own namespace is walked, so inherited fields and methods are not collected.
    Ref ns = getattr(t->cls, S.__dict__);
    if (!ns) return -1;
    Ref items = call_items(ns.get());
    if (!items) return -1;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref name, value;
        if (unpack_pair(item.get(), name, value) < 0) return -1;
        if (!reserved && is_reserved(name.get())) reserved = name;
        Ref field = lookup_global(ctx, S.Field);
        if (!field) return -1;
        int r = PyObject_IsInstance(value.get(), field.get());
        if (r < 0) return -1;
        if (r) {
            if (classify_field(t, keys, name.get(), value.get()) < 0) return -1;
            continue;
        }
        PyObject* table = nullptr;
        // Properties are tested first and kept in a table of their own. Functions, nested classes
        // and other callables fall through to the methods table.
        r = PyObject_IsInstance(value.get(), ctx->property);
        if (r < 0) return -1;
        if (r) {
            table = properties;
        } else {
            r = PyCallable_Check(value.get());
            // A classmethod object is not itself callable, so the callable test alone would miss
            // it. An error gives -1, which is non-zero, so it skips the next test and reaches the
            // check below.
            if (!r) r = PyObject_IsInstance(value.get(), ctx->classmethod);
            if (!r) r = PyObject_IsInstance(value.get(), ctx->staticmethod);
            if (r < 0) return -1;
            if (r) table = methods;
        }
        if (!table) {
            // A plain value whose name starts or ends with two underscores is dropped, so
            // __module__ is neither copied nor added to `keys`. Callables never get here: an
            // __eq__ written in the class body is filed as a method.
            for (bool at_start : {true, false}) {
                r = dunder_affix(name.get(), at_start);
                if (r < 0) return -1;
                if (r) break;
            }
            if (r) continue;
            table = static_values;
        }
        if (PySet_Add(keys, name.get()) < 0 || PyDict_SetItem(table, name.get(), value.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ------------------------------------------------------ multi-field keys

static int collect_components(Tables* t, PyObject* keys) {
    // PySet_New iterates the dict's keys, so field_names starts with every declared name; the
    // components of multi-fields are added below.
    if (!(t->field_names = PySet_New(t->fields)) || !(t->multi_field_components = PyDict_New()) ||
        !(t->proxies = PyDict_New()))
        return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(t->multi_fields, &pos, &k, &v)) {
        // PyDict_Next lends its references, and the calls below run Python code, so the loop holds
        // its own.
        Ref name = Ref::borrow(k), decl = Ref::borrow(v);
        Ref method = getattr(decl.get(), S.components);
        if (!method) return -1;
        Ref reported = call0(method.get());
        if (!reported) return -1;
        // A tuple fixes the length and the items for the loop below, even if hashing or comparing
        // a component runs Python code that changes the reported sequence.
        Ref components = PyTuple_CheckExact(reported.get()) ? reported : Ref::steal(PySequence_Tuple(reported.get()));
        if (!components || PyDict_SetItem(t->multi_field_components, name.get(), components.get()) < 0) return -1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(components.get()); ++i) {
            PyObject* component = PyTuple_GET_ITEM(components.get(), i);  // held by the tuple
            // `keys` grows as the loop runs, so a clash is found with a filed entry, with an
            // earlier multi-field or its components, and with a repeat in the same tuple. For
            // example, a basic field `low` and a multi-field reporting ("low", "high") fail on
            // `low`.
            int taken = PySet_Contains(keys, component);
            if (taken < 0) return -1;
            if (taken) {
                model_error(t, {S.msg_collision, component, S.msg_with_field, name.get()});
                return -1;
            }
            if (PySet_Add(keys, component) < 0 || PySet_Add(t->field_names, component) < 0) return -1;
        }
        Ref proxy = getattr(decl.get(), S.proxy);
        if (!proxy || PyDict_SetItem(t->proxies, name.get(), proxy.get()) < 0) return -1;
        // Added after the components, so a component may bear the name of its own field, while a
        // later multi-field that reports this name is refused.
        if (PySet_Add(keys, name.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- assembly

static int set_all(PyObject* cls, PyObject* table) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v)) {
        Ref name = Ref::borrow(k), value = Ref::borrow(v);
        if (PyObject_SetAttr(cls, name.get(), value.get()) < 0) return -1;
    }
    return 0;
}

static int register_class(Context* ctx, PyObject* registry_name, PyObject* cls, PyObject* table) {
    Ref registry = lookup_global(ctx, registry_name);
    return registry ? PyObject_SetItem(registry.get(), cls, table) : -1;
}

static Ref assemble(Tables* t, PyObject* properties, PyObject* methods, PyObject* static_values) {
    Context* ctx = t->ctx;
    // The accessor classes for compound and multi-fields are made only when
    // the model has such fields: an unused class is never reachable.
    Ref compound_class, multi_class;
    if (t->n_compound && !(compound_class = make_compound_property_class(t))) return Ref();
    if (t->n_multi && !(multi_class = make_multi_value_property_class(t))) return Ref();

    Ref init = make_model_init(t);
    if (!init) return Ref();
    Ref eq = make_model_eq(t);
    if (!eq) return Ref();
    // These two slots become descriptors on the generated class. A body entry of the same name
    // would overwrite one of them when the attributes are set below, which is why both names are
    // reserved.
    Ref slots = Ref::steal(PyList_New(2));
    if (!slots) return Ref();
    PyList_SET_ITEM(slots.get(), 0, Py_NewRef(S._data));
    PyList_SET_ITEM(slots.get(), 1, Py_NewRef(S._compounds));
    Ref cls =
        make_class(S.ModelClass, S.qn_model_class,
                   {{S.__slots__, slots.get()}, {S.__init__, init.get()}, {S.__eq__, eq.get()}}, SLOT_INIT | SLOT_EQ);
    if (!cls) return Ref();
    PyObject* mc = cls.get();

    Ref name = getattr(t->cls, S.__name__);
    if (!name || PyObject_SetAttr(mc, S.__name__, name.get()) < 0) return Ref();
    Ref doc = getattr(t->cls, S.__doc__);
    if (!doc || PyObject_SetAttr(mc, S.__doc__, doc.get()) < 0) return Ref();
    // The first read only asks whether annotations exist: any error is cleared and the generated
    // class is given none. The second read fetches the value, and an error there ends the
    // decoration.
    Ref annotations = getattr(t->cls, S.__annotations__);
    if (!annotations) {
        PyErr_Clear();
    } else {
        annotations = getattr(t->cls, S.__annotations__);
        if (!annotations || PyObject_SetAttr(mc, S.__annotations__, annotations.get()) < 0) return Ref();
    }
    if (register_class(ctx, S._fields, mc, t->fields) < 0 ||
        register_class(ctx, S._flat_fields, mc, t->flat_fields) < 0)
        return Ref();

    for (const CompoundEntry* e = t->compound_entries; e < t->compound_entries + t->n_compound; ++e) {
        Ref accessor = call2(compound_class.get(), e->name, e->decl);
        if (!accessor || PyObject_SetAttr(mc, e->name, accessor.get()) < 0) return Ref();
    }
    for (const BasicEntry* e = t->basic_entries; e < t->basic_entries + t->n_basic; ++e) {
        Ref cast = getattr(e->decl, S.cast);
        if (!cast) return Ref();
        Ref optional = get_item(e->decl, S.optional);
        if (!optional) return Ref();
        Ref accessor = field_property(t, e->name, cast.get(), optional.get());
        if (!accessor || PyObject_SetAttr(mc, e->name, accessor.get()) < 0) return Ref();
    }
    for (const CompoundEntry* e = t->multi_entries; e < t->multi_entries + t->n_multi; ++e) {
        Ref cast = getattr(e->decl, S.cast);
        if (!cast) return Ref();
        Ref accessor = call2(multi_class.get(), e->name, cast.get());
        if (!accessor || PyObject_SetAttr(mc, e->name, accessor.get()) < 0) return Ref();
    }
    // Set last, so these entries replace what the generated class already has under the same name:
    // an __init__ or __eq__ written in the class body takes the place of the generated one.
    if (set_all(mc, properties) < 0 || set_all(mc, methods) < 0 || set_all(mc, static_values) < 0) return Ref();
    return cls;
}

static Ref decorate(Context* ctx, PyObject* cls, PyObject* metadata) {
    // `owner` holds the reference that keeps the tables alive, and `t` is a plain pointer into it,
    // valid only while `owner` or another holder lives.
    Ref owner = new_tables(ctx, cls, metadata);
    if (!owner) return Ref();
    Tables* t = as_tables(owner.get());
    Ref keys = Ref::steal(PySet_New(nullptr));
    if (!keys) return Ref();
    Ref properties = Ref::steal(PyDict_New());
    if (!properties) return Ref();
    Ref methods = Ref::steal(PyDict_New());
    if (!methods) return Ref();
    Ref static_values = Ref::steal(PyDict_New());
    if (!static_values) return Ref();
    Ref reserved;
    if (classify(t, keys.get(), properties.get(), methods.get(), static_values.get(), reserved) < 0 ||
        collect_components(t, keys.get()) < 0)
        return Ref();
    // Refused only now, so that every error of reading the class body comes
    // first, in the order it is met; nothing is registered yet.
    if (reserved) {
        model_error(t, {S.msg_reserved, reserved.get()});
        return Ref();
    }
    // Must follow classification and component collection, which fill the dicts, and precede
    // assemble, which works from the entry arrays and their counts.
    if (seal_tables(t) < 0) return Ref();
    return assemble(t, properties.get(), methods.get(), static_values.get());
}

// --------------------------------------------------------- model, capture

static PyObject* capture_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (check_one_arg(self, TS_NARGS(nargsf), kwnames) < 0) return nullptr;
    PyObject* metadata = closure_of(self);
    if (!metadata) return nullptr;
    // Looked up when the class arrives, not when capture was made, so a `model` replaced in the
    // module meanwhile is the one called.
    Ref model = lookup_global(as_function(self)->ctx, S.model);
    if (!model) return nullptr;
    // With no metadata a plain one-argument call is enough. Otherwise the dict is passed as
    // keywords: model(optional=True) applied to C calls model(C, optional=True).
    if (PyDict_GET_SIZE(metadata) == 0) return call1(model.get(), args[0]).release();
    Ref positional = Ref::steal(PyTuple_Pack(1, args[0]));
    if (!positional) return nullptr;
    return PyObject_Call(model.get(), positional.get(), metadata);
}

static PyObject* model_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunction* f = as_function(self);
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (nargs > 1) {
        raise_positional_count(self, "at most", 1, nargs);
        return nullptr;
    }
    if (check_keyword_names(self, kwnames) < 0) return nullptr;
    PyObject* cls = nargs ? args[0] : nullptr;
    // A new dict for each call, so decorations made through one captured function do not share
    // their metadata.
    Ref metadata = Ref::steal(PyDict_New());
    if (!metadata) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        // Vectorcall places keyword values straight after the positional arguments, so with one
        // positional argument the first keyword's value is args[1].
        PyObject* value = args[nargs + i];
        // `cls` given as a keyword is the class to decorate and never enters the metadata; given
        // both ways, it is an error.
        if (PyUnicode_Compare(key, S.cls) == 0) {
            if (nargs) {
                raise_multiple_values(self, key);
                return nullptr;
            }
            cls = value;
        } else if (PyDict_SetItem(metadata.get(), key, value) < 0) {
            return nullptr;
        }
    }
    // An explicit None counts as no class, so model(None, optional=True) also returns a capture
    // function, with the metadata as its closure.
    if (!cls || cls == Py_None) {
        FunctionInit init{guarded<capture_impl>, S.capture, S.qn_capture, metadata.get()};
        init.text_signature = "(cls, /)";
        return make_function(f->ctx, init).release();
    }
    return decorate(f->ctx, cls, metadata.get()).release();
}

Ref make_model_function(Context* ctx) {
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!defaults) return Ref();
    FunctionInit init{guarded<model_impl>, S.model, S.model, nullptr, defaults.get()};
    init.text_signature = "(cls=None, **metadata)";
    return make_function(ctx, init);
}

}  // namespace tessaril
