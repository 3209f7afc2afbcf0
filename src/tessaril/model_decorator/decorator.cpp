// The decorator: `model`, its deferred form `capture`, and the three phases
// of one decoration run on one fresh Tables object:
//   classification  walks the class's own namespace and files every entry;
//   components      asks multi-fields for their keys and checks collisions;
//   assembly        makes the generated class, registers it, installs the
//                   accessors and the carried-over attributes.
// Nothing is cached between decorations; module globals (Field, ProxyField,
// MultiField, _fields, _flat_fields) are looked up when a step uses them.
#include "model.hpp"
#include "slots.hpp"

namespace tessaril {

// ------------------------------------------------------------------ tables

static int tables_traverse(PyObject* self, visitproc visit, void* arg) {
    // Only slots below 3 * n_basic are visited. index_basic raises n_basic after a whole triple is
    // stored, so a collection that starts while the array is being filled never meets a partial
    // entry.
    Tables* t = as_tables(self);
    Py_VISIT(reinterpret_cast<PyObject*>(t->ctx));
    Py_VISIT(t->cls);
    Py_VISIT(t->metadata);
    Py_VISIT(t->fields);
    Py_VISIT(t->flat_fields);
    Py_VISIT(t->compounds);
    Py_VISIT(t->multi_fields);
    Py_VISIT(t->basic);
    Py_VISIT(t->casts);
    Py_VISIT(t->field_names);
    Py_VISIT(t->multi_field_components);
    Py_VISIT(t->proxies);
    for (Py_ssize_t i = 0; i < 3 * t->n_basic; ++i) Py_VISIT(t->basic_entries[i]);
    return 0;
}

// Runs from the collector and again from tables_dealloc, so it has to be repeatable: each pointer
// is nulled as it is released, and a second run finds null members and a zero count. It also copes
// with an object whose construction stopped early, where some tables are still null.
static int tables_clear(PyObject* self) {
    Tables* t = as_tables(self);
    Py_CLEAR(t->ctx);
    Py_CLEAR(t->cls);
    Py_CLEAR(t->metadata);
    Py_CLEAR(t->fields);
    Py_CLEAR(t->flat_fields);
    Py_CLEAR(t->compounds);
    Py_CLEAR(t->multi_fields);
    Py_CLEAR(t->basic);
    Py_CLEAR(t->casts);
    Py_CLEAR(t->field_names);
    Py_CLEAR(t->multi_field_components);
    Py_CLEAR(t->proxies);
    // Each triple owns its three references, so they are released one by one before the array
    // itself is freed. The pointer and the count are then reset together, with nothing run in
    // between, so that no traversal can index a freed array.
    if (t->basic_entries) {
        for (Py_ssize_t i = 0; i < 3 * t->n_basic; ++i) Py_CLEAR(t->basic_entries[i]);
        PyMem_Free(t->basic_entries);
        t->basic_entries = nullptr;
    }
    t->n_basic = 0;
    return 0;
}

static void tables_dealloc(PyObject* self) {
    // Untracking comes first, because releasing the members can run arbitrary code and start a
    // collection, which must not traverse an object being torn down.
    PyObject_GC_UnTrack(self);
    tables_clear(self);
    PyObject_GC_Del(self);
}

// Only the header is set here. init_types fills in the slots and readies the type, and that has to
// happen before the first call of new_tables.
PyTypeObject TablesType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Returns an owning reference to a Tables with its six dicts empty, or an empty Ref with the
// exception set. The three tables that collect_components creates, and the basic_entries array of
// index_basic, stay null until those steps run.
static Ref new_tables(Context* ctx, PyObject* cls, PyObject* metadata) {
    Tables* t = PyObject_GC_New(Tables, &TablesType);
    if (!t) return Ref();
    t->ctx = reinterpret_cast<Context*>(Py_NewRef(reinterpret_cast<PyObject*>(ctx)));
    t->cls = Py_NewRef(cls);
    t->metadata = Py_NewRef(metadata);
    // PyObject_GC_New does not clear the memory after the object header. Each pointer that
    // traverse or clear looks at must therefore be null before the object is tracked, since the
    // PyDict_New calls below can trigger a collection.
    t->fields = t->flat_fields = t->compounds = t->multi_fields = t->basic = t->casts = nullptr;
    t->field_names = t->multi_field_components = t->proxies = nullptr;
    t->n_basic = 0;
    t->basic_entries = nullptr;
    // The memory came from C allocation, so no constructor has run; placement new starts the
    // lifetime of the two caches.
    new (&t->data_slot) SlotCache();
    new (&t->compounds_slot) SlotCache();
    PyObject_GC_Track(t);
    // From here the Ref owns the object. If one of the dicts cannot be made, the early return
    // drops that reference and tables_dealloc releases whatever exists so far.
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(t));
    PyObject** dicts[] = {&t->fields, &t->flat_fields, &t->compounds, &t->multi_fields, &t->basic,
                          &t->casts};
    for (PyObject** slot : dicts)
        if (!(*slot = PyDict_New())) return Ref();
    return owner;
}

// ------------------------------------------------------------ shared helpers

bool unpack2(PyObject* obj, Ref& first, Ref& second) {
    // Fast path for exact tuples and lists, whose items can be read directly. Subclasses may
    // override iteration, so they take the general path below.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t n = Py_SIZE(obj);
        if (n == 2) {
            PyObject** items = PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0)
                                                       : reinterpret_cast<PyListObject*>(obj)->ob_item;
            first = Ref::borrow(items[0]);
            second = Ref::borrow(items[1]);
            return true;
        }
        // The plural follows the count: an empty tuple gives "need more than 0 values to unpack",
        // a single item gives "need more than 1 value to unpack".
        if (n > 2)
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        else
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        return false;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    // Items are gathered here and copied out only on success, so on this path the caller's first
    // and second are untouched when iteration fails or the length is wrong.
    Ref got[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            // PyIter_Next returns null both at the end and on error; only the first case needs a
            // message. The index i equals the number of items already received, so it serves as
            // the count in the text.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i,
                             i == 1 ? "" : "s");
            return false;
        }
    }
    // A third item is requested just to prove that the iterable ends after two. A null result
    // still has to be told apart from an exception raised by the iterator.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        return false;
    }
    if (PyErr_Occurred()) return false;
    first = got[0];
    second = got[1];
    return true;
}

// Formats each piece as format() would and concatenates the results. Returns an empty Ref with the
// exception set if a step fails.
Ref join_formatted(std::initializer_list<PyObject*> pieces) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return Ref();
    for (PyObject* piece : pieces) {
        // A null piece stands for a lookup that failed in the caller. Its exception is already set
        // and is left in place, which lets callers pass the result of getattr without testing it
        // first.
        if (!piece) return Ref();
        Ref text = Ref::steal(PyObject_Format(piece, S.empty));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(S.empty, parts.get()));
}

// Raises the module's ValueError with a message made of formatted pieces.
static void model_error(Context* ctx, std::initializer_list<PyObject*> pieces) {
    // If the message cannot be built, the exception from that failure stays set in place of the
    // ValueError. Callers return failure either way.
    Ref msg = join_formatted(pieces);
    if (msg) raise_value_error(ctx, msg.get());
}

// Cached qualified-name strings, kept for the life of the process. The first three are handed by
// address to make_function, while assemble fills the last one on first use.
static PyObject* qualname_capture;
static PyObject* qualname_optional_cast;
static PyObject* qualname_model;
static PyObject* qualname_model_class;

// ----------------------------------------------------------- optional cast

static PyObject* optional_cast_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (!check_one_arg(self, nargs, kwnames)) return nullptr;
    // None bypasses the wrapped cast, so that cast never has to handle it. Any other value goes to
    // the closure, which holds the cast given to make_optional_cast.
    if (args[0] == Py_None) return Py_NewRef(Py_None);
    return call1(as_function(self)->closure, args[0]).release();
}

static Ref make_optional_cast(Context* ctx, PyObject* wrapped) {
    FunctionInit init{guarded<optional_cast_impl>, S._cast,
                      "model.<locals>.make_optional_cast.<locals>._cast", wrapped};
    init.text_signature = "(value, /)";
    return make_function(ctx, init, &qualname_optional_cast);
}

// ---------------------------------------------------------- classification

static bool is_reserved(PyObject* name) {
    // PyUnicode_Compare accepts only strings, and a class namespace may hold other keys, so those
    // are answered first. Comparing this way also ignores an __eq__ that a str subclass may
    // define.
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_Compare(name, S._data) == 0 || PyUnicode_Compare(name, S._compounds) == 0;
}

// name.startswith("__") or name.endswith("__"): 1, 0 or -1.
static int dunder_affix(PyObject* name, bool at_start) {
    // The direction argument of PyUnicode_Tailmatch is -1 for a prefix and 1 for a suffix. The
    // shortcut is limited to exact strings.
    if (PyUnicode_CheckExact(name))
        return static_cast<int>(PyUnicode_Tailmatch(name, S.dunder, 0, PY_SSIZE_T_MAX, at_start ? -1 : 1));
    // A str subclass may override startswith or endswith, so its own method is called. A name
    // without such a method fails here with the error of the lookup.
    Ref method = getattr(name, at_start ? S.startswith : S.endswith);
    if (!method) return -1;
    Ref r = call1(method.get(), S.dunder);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Copies an iterable of pairs into a dict. For a repeated key the last pair wins, and pairs stored
// before a failure remain in target.
static bool items_into(PyObject* target, PyObject* source_items) {
    Ref it = Ref::steal(PyObject_GetIter(source_items));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, value;
        if (!unpack2(item.get(), key, value) || PyDict_SetItem(target, key.get(), value.get()) < 0)
            return false;
    }
    return !PyErr_Occurred();
}

// Files one declaration under name and writes the name and the decoration's metadata back onto it.
// Basic and compound names join keys here; a multi-field's name waits for collect_components.
static bool classify_field(Tables* t, PyObject* keys, PyObject* name, PyObject* decl) {
    Context* ctx = t->ctx;
    Ref cast = getattr(decl, S.cast);
    if (!cast || PyDict_SetItem(t->casts, name, cast.get()) < 0) return false;
    if (PyDict_SetItem(t->fields, name, decl) < 0) return false;
    // Name and metadata defaults are stored before metadata is read, so a declaration that
    // computes its metadata from them sees this decoration's values.
    if (PyObject_SetAttr(decl, S.name, name) < 0) return false;
    if (PyObject_SetAttr(decl, S.metadata_defaults, t->metadata) < 0) return false;
    Ref metadata = getattr(decl, S.metadata);
    if (!metadata) return false;
    int optional = metadata_optional(metadata.get());
    if (optional < 0) return false;
    if (optional) {
        // The cast is read again because the attributes set above may influence it. The wrapper
        // then replaces it both on the declaration and in casts; index_basic reads the table while
        // assemble reads the attribute, so the two must agree.
        Ref inner = getattr(decl, S.cast);
        if (!inner) return false;
        Ref wrapper = make_optional_cast(ctx, inner.get());
        if (!wrapper || PyObject_SetAttr(decl, S.cast, wrapper.get()) < 0 ||
            PyDict_SetItem(t->casts, name, wrapper.get()) < 0)
            return false;
    }
    Ref proxy_field = lookup_global(ctx, S.ProxyField);
    if (!proxy_field) return false;
    int r = PyObject_IsInstance(decl, proxy_field.get());
    if (r < 0) return false;
    // The ProxyField test comes before the MultiField one, so a declaration that is an instance of
    // both is treated as a compound.
    if (r) {
        if (PySet_Add(keys, name) < 0 || PyDict_SetItem(t->compounds, name, decl) < 0) return false;
        Ref method = getattr(decl, S.flat_fields);
        if (!method) return false;
        static PyObject* kwnames = PyTuple_Pack(1, S.prefix);
        if (!kwnames) return false;
        // Calls flat_fields(prefix=name): no positional arguments and one keyword value, which
        // sits at stack[1]. The empty stack[0] is the writable slot that TS_ARGS_OFFSET promises
        // the callee.
        PyObject* stack[2] = {nullptr, name};
        Ref reported = Ref::steal(vcall(method.get(), stack + 1, 0 | TS_ARGS_OFFSET, kwnames));
        if (!reported) return false;
        Ref items = call_items(reported.get());
        return items && items_into(t->flat_fields, items.get());
    }
    Ref multi_field = lookup_global(ctx, S.MultiField);
    if (!multi_field) return false;
    r = PyObject_IsInstance(decl, multi_field.get());
    if (r < 0) return false;
    // The name is not put in keys yet, because collect_components first checks the components this
    // field reports against that set.
    if (r) return PyDict_SetItem(t->multi_fields, name, decl) == 0;
    // A basic field is its own flat field, so it goes into flat_fields under its plain name, next
    // to the entries reported by compounds.
    return PySet_Add(keys, name) == 0 && PyDict_SetItem(t->basic, name, decl) == 0 &&
           PyDict_SetItem(t->flat_fields, name, decl) == 0;
}

static bool classify(Tables* t, PyObject* keys, PyObject* properties, PyObject* methods,
                     PyObject* static_values) {
    Context* ctx = t->ctx;
    Ref ns = getattr(t->cls, S.__dict__);
    if (!ns) return false;
    Ref items = call_items(ns.get());
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref name, value;
        if (!unpack2(item.get(), name, value)) return false;
        // Checked before the kind of the value is known, so a reserved name is refused for a
        // field, a method and a plain value alike.
        if (is_reserved(name.get())) {
            Ref cls_name = getattr(t->cls, S.__name__);
            model_error(ctx, {S.msg_creating, cls_name.get(), S.msg_reserved, name.get()});
            return false;
        }
        Ref field = lookup_global(ctx, S.Field);
        if (!field) return false;
        int r = PyObject_IsInstance(value.get(), field.get());
        if (r < 0) return false;
        if (r) {
            if (!classify_field(t, keys, name.get(), value.get())) return false;
            continue;
        }
        PyObject* table = nullptr;
        r = PyObject_IsInstance(value.get(), ctx->property);
        if (r < 0) return false;
        if (r) {
            table = properties;
        } else {
            // Classmethod and staticmethod objects are tested separately since they are not
            // callable in every Python version. A -1 from the second test makes !r false, so the
            // third is skipped and the error reaches the check below.
            r = PyCallable_Check(value.get());
            if (!r) r = PyObject_IsInstance(value.get(), ctx->classmethod);
            if (!r) r = PyObject_IsInstance(value.get(), ctx->staticmethod);
            if (r < 0) return false;
            if (r) table = methods;
        }
        // Only values that are neither properties nor methods get the name test. So a class's own
        // __init__ is kept as a method, while __module__ or a constant named total__ is left out,
        // and limit = 3 is carried over as a static value.
        if (!table) {
            for (bool at_start : {true, false}) {
                r = dunder_affix(name.get(), at_start);
                if (r < 0) return false;
                if (r) break;
            }
            if (r) continue;
            table = static_values;
        }
        if (PySet_Add(keys, name.get()) < 0 || PyDict_SetItem(table, name.get(), value.get()) < 0)
            return false;
    }
    // The loop ends on a null item, which means either exhaustion or an error in the iterator.
    return !PyErr_Occurred();
}

// ------------------------------------------------------ multi-field keys

static bool collect_components(Tables* t, PyObject* keys) {
    // Building a set from a dict takes its keys, so field_names starts with the declared fields of
    // all kinds and then grows by each multi-field's components.
    t->field_names = PySet_New(t->fields);
    t->multi_field_components = PyDict_New();
    t->proxies = PyDict_New();
    if (!t->field_names || !t->multi_field_components || !t->proxies) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(t->multi_fields, &pos, &k, &v)) {
        // PyDict_Next lends its references. Owned ones are taken because the calls below run the
        // declaration's own code.
        Ref name = Ref::borrow(k), decl = Ref::borrow(v);
        Ref method = getattr(decl.get(), S.components);
        if (!method) return false;
        Ref reported = call0(method.get());
        if (!reported) return false;
        Ref components = PyTuple_CheckExact(reported.get())
                             ? reported
                             : Ref::steal(PySequence_Tuple(reported.get()));
        if (!components ||
            PyDict_SetItem(t->multi_field_components, name.get(), components.get()) < 0)
            return false;
        // Each component is added to keys as soon as it passes, so later ones are checked against
        // it. Two multi-fields that both report "lat" collide at the second one, and so does a
        // single field reporting ("lat", "lat").
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(components.get()); ++i) {
            PyObject* component = PyTuple_GET_ITEM(components.get(), i);
            int taken = PySet_Contains(keys, component);
            if (taken < 0) return false;
            if (taken) {
                Ref cls_name = getattr(t->cls, S.__name__);
                model_error(t->ctx, {S.msg_creating, cls_name.get(), S.msg_collision, component,
                                     S.msg_with_field, name.get()});
                return false;
            }
            if (PySet_Add(keys, component) < 0 || PySet_Add(t->field_names, component) < 0)
                return false;
        }
        Ref proxy = getattr(decl.get(), S.proxy);
        if (!proxy || PyDict_SetItem(t->proxies, name.get(), proxy.get()) < 0) return false;
        // Added after the components, so the field's own name is not yet in the set while they are
        // being checked.
        if (PySet_Add(keys, name.get()) < 0) return false;
    }
    return true;
}

// Flattens the basic fields into one array of owned (name, declaration, cast) triples in dict
// order. With two fields, the second triple occupies indexes 3 to 5. It must run after classify,
// when casts already holds the None-passing wrappers of optional fields.
static bool index_basic(Tables* t) {
    Py_ssize_t n = PyDict_GET_SIZE(t->basic);
    // The extra element keeps the request above zero bytes for a model without basic fields.
    t->basic_entries = static_cast<PyObject**>(PyMem_Calloc(static_cast<size_t>(3 * n + 1), sizeof(PyObject*)));
    if (!t->basic_entries) {
        PyErr_NoMemory();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // The bound on n_basic keeps writes inside the array, which was sized from the dict's length
    // before the loop.
    while (PyDict_Next(t->basic, &pos, &k, &v) && t->n_basic < n) {
        Ref cast = table_item(t->casts, k);
        if (!cast) return false;
        PyObject** entry = t->basic_entries + 3 * t->n_basic;
        entry[0] = Py_NewRef(k);
        entry[1] = Py_NewRef(v);
        entry[2] = cast.release();
        // Counted only now that all three slots are filled, because traverse and clear trust this
        // number.
        ++t->n_basic;
    }
    return true;
}

// ---------------------------------------------------------------- assembly

static bool set_all(PyObject* cls, PyObject* table) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v)) {
        // Owned references keep the pair alive during PyObject_SetAttr, which may run other code.
        Ref name = Ref::borrow(k), value = Ref::borrow(v);
        if (PyObject_SetAttr(cls, name.get(), value.get()) < 0) return false;
    }
    return true;
}

static bool register_class(Context* ctx, PyObject* registry_name, PyObject* cls, PyObject* table) {
    Ref registry = lookup_global(ctx, registry_name);
    return registry && PyObject_SetItem(registry.get(), cls, table) == 0;
}

static Ref assemble(Tables* t, PyObject* properties, PyObject* methods, PyObject* static_values) {
    Context* ctx = t->ctx;
    // The accessor classes for compound and multi-fields are made only when
    // the model has such fields: an unused class is never reachable.
    Ref compound_class, multi_class;
    // The assignment inside the condition runs only when the model has compounds; an empty result
    // then means that making the class failed.
    if (PyDict_GET_SIZE(t->compounds) && !(compound_class = make_compound_property_class(t)))
        return Ref();
    if (PyDict_GET_SIZE(t->multi_fields) && !(multi_class = make_multi_value_property_class(t)))
        return Ref();

    // The initializer and the comparison are made before the class because they go into the
    // namespace it is created from. __slots__ must be there too: Python lays out slot storage when
    // a class is created, not when the attribute is set later.
    Ref init = make_model_init(t), eq = make_model_eq(t);
    Ref slots = Ref::steal(PyList_New(2));
    if (!init || !eq || !slots) return Ref();
    // PyList_SET_ITEM steals a reference, so each shared string gets a new one.
    PyList_SET_ITEM(slots.get(), 0, Py_NewRef(S._data));
    PyList_SET_ITEM(slots.get(), 1, Py_NewRef(S._compounds));
    if (!qualname_model_class && !(qualname_model_class = PyUnicode_InternFromString("model.<locals>.ModelClass")))
        return Ref();
    Ref cls = make_class(S.ModelClass, qualname_model_class,
                         {{S.__slots__, slots.get()}, {S.__init__, init.get()}, {S.__eq__, eq.get()}},
                         SLOT_INIT | SLOT_EQ);
    if (!cls) return Ref();
    PyObject* mc = cls.get();

    // The class is created under a generic name and then takes the decorated class's __name__ and
    // docstring.
    Ref name = getattr(t->cls, S.__name__);
    if (!name || PyObject_SetAttr(mc, S.__name__, name.get()) < 0) return Ref();
    Ref doc = getattr(t->cls, S.__doc__);
    if (!doc || PyObject_SetAttr(mc, S.__doc__, doc.get()) < 0) return Ref();
    // The first read only finds out whether there are annotations. A failure is cleared because a
    // class may have none; the second read supplies the value that is copied, and there an error
    // counts.
    Ref annotations = getattr(t->cls, S.__annotations__);
    if (!annotations) {
        PyErr_Clear();
    } else {
        annotations = getattr(t->cls, S.__annotations__);
        if (!annotations || PyObject_SetAttr(mc, S.__annotations__, annotations.get()) < 0)
            return Ref();
    }
    // The registries receive the dicts of the Tables object themselves; no copy is made here.
    if (!register_class(ctx, S._fields, mc, t->fields) ||
        !register_class(ctx, S._flat_fields, mc, t->flat_fields))
        return Ref();

    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(t->compounds, &pos, &k, &v)) {
        Ref field_name = Ref::borrow(k), decl = Ref::borrow(v);
        // Instantiates the generated accessor class with the field's name and declaration, one
        // accessor per compound.
        Ref accessor = call2(compound_class.get(), field_name.get(), decl.get());
        if (!accessor || PyObject_SetAttr(mc, field_name.get(), accessor.get()) < 0) return Ref();
    }
    pos = 0;
    while (PyDict_Next(t->basic, &pos, &k, &v)) {
        Ref field_name = Ref::borrow(k), decl = Ref::borrow(v);
        // For an optional field this is already the wrapper that classify_field stored on the
        // declaration. The optional flag is read through item access on the declaration, not as an
        // attribute.
        Ref cast = getattr(decl.get(), S.cast);
        if (!cast) return Ref();
        Ref optional = Ref::steal(PyObject_GetItem(decl.get(), S.optional));
        if (!optional) return Ref();
        Ref accessor = field_property(t, field_name.get(), cast.get(), optional.get());
        if (!accessor || PyObject_SetAttr(mc, field_name.get(), accessor.get()) < 0) return Ref();
    }
    pos = 0;
    while (PyDict_Next(t->multi_fields, &pos, &k, &v)) {
        Ref field_name = Ref::borrow(k), decl = Ref::borrow(v);
        Ref cast = getattr(decl.get(), S.cast);
        if (!cast) return Ref();
        Ref accessor = call2(multi_class.get(), field_name.get(), cast.get());
        if (!accessor || PyObject_SetAttr(mc, field_name.get(), accessor.get()) < 0) return Ref();
    }
    // Installed last, so an __init__ or __eq__ written in the decorated class replaces the
    // generated one. Field accessors are not overwritten, since each name of the original
    // namespace was filed as either a field or one of these three.
    if (!set_all(mc, properties) || !set_all(mc, methods) || !set_all(mc, static_values))
        return Ref();
    return cls;
}

static Ref decorate(Context* ctx, PyObject* cls, PyObject* metadata) {
    Ref owner = new_tables(ctx, cls, metadata);
    if (!owner) return Ref();
    Tables* t = as_tables(owner.get());
    // The set of names in use, shared by classify and collect_components. The second starts only
    // after the whole namespace is filed, so a component that clashes with a field is found even
    // when that field is defined after the multi-field.
    Ref keys = Ref::steal(PySet_New(nullptr));
    Ref properties = Ref::steal(PyDict_New()), methods = Ref::steal(PyDict_New()),
        static_values = Ref::steal(PyDict_New());
    if (!keys || !properties || !methods || !static_values) return Ref();
    if (!classify(t, keys.get(), properties.get(), methods.get(), static_values.get())) return Ref();
    if (!collect_components(t, keys.get()) || !index_basic(t)) return Ref();
    return assemble(t, properties.get(), methods.get(), static_values.get());
}

// --------------------------------------------------------- model, capture

static PyObject* capture_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (!check_one_arg(self, nargs, kwnames)) return nullptr;
    NativeFunction* f = as_function(self);
    // Looked up at call time, so if the module's model has been replaced, the deferred decoration
    // goes through the replacement.
    Ref model = lookup_global(f->ctx, S.model);
    if (!model) return nullptr;
    PyObject* metadata = f->closure;
    // Without metadata a plain call with one argument is enough. Otherwise the captured dict
    // becomes the keyword arguments; it cannot clash with the positional class, because model_impl
    // never stores a cls keyword in it.
    if (PyDict_GET_SIZE(metadata) == 0) return call1(model.get(), args[0]).release();
    Ref positional = Ref::steal(PyTuple_Pack(1, args[0]));
    if (!positional) return nullptr;
    return PyObject_Call(model.get(), positional.get(), metadata);
}

static PyObject* model_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunction* f = as_function(self);
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function_name(self), "at most", (Py_ssize_t)1, "", nargs);
        return nullptr;
    }
    if (!check_keyword_names(self, kwnames)) return nullptr;
    PyObject* cls = nargs ? args[0] : nullptr;
    Ref metadata = Ref::steal(PyDict_New());
    if (!metadata) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        // In this calling convention keyword values follow the positional ones in args, in the
        // order of kwnames.
        PyObject* value = args[nargs + i];
        if (PyUnicode_Compare(key, S.cls) == 0) {
            // As in a Python function, cls may be given by position or by keyword, but not both.
            if (nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function_name(self), key);
                return nullptr;
            }
            cls = value;
        } else if (PyDict_SetItem(metadata.get(), key, value) < 0) {
            return nullptr;
        }
    }
    // An explicit None counts as no class. So model(), model(None) and model(x=1) each return a
    // capture function holding the metadata, while model(C, x=1) decorates C at once.
    if (!cls || cls == Py_None) {
        FunctionInit init{guarded<capture_impl>, S.capture, "model.<locals>.capture", metadata.get()};
        init.text_signature = "(cls, /)";
        return make_function(f->ctx, init, &qualname_capture).release();
    }
    return decorate(f->ctx, cls, metadata.get()).release();
}

Ref make_model_function(Context* ctx) {
    // The declared default of cls, matching the signature text below; model_impl itself treats a
    // missing class as None.
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!defaults) return Ref();
    FunctionInit init{guarded<model_impl>, S.model, "model", nullptr, defaults.get()};
    init.text_signature = "(cls=None, **metadata)";
    return make_function(ctx, init, &qualname_model);
}

bool init_types() {
    if (!init_function_types() || !init_accessor_types()) return false;
    // Set only after PyType_Ready succeeds, so a failed attempt can be repeated. The two calls
    // above run each time, before this flag is looked at.
    static bool done = false;
    if (done) return true;
    TablesType.tp_name = "tessaril.model_decorator.tables";
    TablesType.tp_basicsize = sizeof(Tables);
    // No tp_new is given, and a static type based directly on object does not inherit one, so
    // Python code cannot create instances; new_tables is the way to make them.
    TablesType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    TablesType.tp_dealloc = tables_dealloc;
    TablesType.tp_traverse = tables_traverse;
    TablesType.tp_clear = tables_clear;
    if (PyType_Ready(&TablesType) < 0) return false;
    done = true;
    return true;
}

}  // namespace tessaril
