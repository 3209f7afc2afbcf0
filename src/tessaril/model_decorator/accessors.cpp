// The field accessors: one descriptor per field, set on the generated class.
//
//   FieldProperty       a class of its own for every basic field; reads
//                       `_data[name]` (or `_data.get(name)` when optional),
//                       writes the cast value there.
//   CompoundProperty    one class per model for its compound fields; reads
//                       `_compounds[self.name]`, writes both forms of the
//                       cast's pair.
//   MultiValueProperty  one class per model for its multi-fields; reads
//                       `_compounds[self.name]`, writes what the proxy makes.
//
// All are made with `type()` so they carry the documented names and
// namespaces; their `__get__`/`__set__`/`__init__` are our functions and run
// through the native slots of slots.cpp.
#include "model.hpp"
#include "slots.hpp"

namespace tessaril {

// Qualified names don't depend on the model or field, so one process-wide copy serves all the
// classes made here. Each pointer starts null. The three class names are interned by this file on
// first use and never released; the addresses of the others go to make_function with the text they
// belong to.
static PyObject* qn_field_property;
static PyObject* qn_field_get;
static PyObject* qn_field_set;
static PyObject* qn_compound;
static PyObject* qn_compound_init;
static PyObject* qn_compound_get;
static PyObject* qn_compound_set;
static PyObject* qn_multi;
static PyObject* qn_multi_init;
static PyObject* qn_multi_get;
static PyObject* qn_multi_set;

// Binds the arguments of a three-parameter accessor whose first parameter is `self`, whether
// passed by position or by keyword. On false the callers return null at once, so `out` may be read
// only after true.
static bool parse3(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   PyObject* second, PyObject* third, PyObject** out) {
    PyObject* const names[3] = {S.self, second, third};
    // `nargsf` can carry the vectorcall offset flag in its top bit, so the count must go through
    // TS_NARGS before use.
    return parse_fixed(self, args, TS_NARGS(nargsf), kwnames, names, 3, out);
}

// ------------------------------------------------------------ FieldProperty

template <bool Optional>
static PyObject* field_get_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // In all these accessors `self` is our function object, while a[0] is the descriptor, a[1] the
    // model instance and a[2] the owner class or the assigned value.
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.instance, S.objtype, a)) return nullptr;
    PyObject* name = PyTuple_GET_ITEM(as_function(self)->closure, 0);
    Ref data = get_slot(a[1], S._data);
    if (!data) return nullptr;
    // A required field goes through the general item protocol, so a key missing from a plain dict
    // raises KeyError instead of reading as None.
    if (!Optional) return PyObject_GetItem(data.get(), name);
    if (PyDict_CheckExact(data.get())) {
        // This lookup returns a borrowed reference and sets no exception for an absent key. Null
        // therefore means either absent, which reads as None, or a failed hash or comparison,
        // which must propagate; PyErr_Occurred tells them apart.
        PyObject* v = PyDict_GetItemWithError(data.get(), name);
        if (!v) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
        return Py_NewRef(v);
    }
    // A dict subclass or another mapping may define its own `get`, so that method is called
    // instead of reading the table directly.
    Ref get = getattr(data.get(), S.get);
    if (!get) return nullptr;
    return call1(get.get(), name).release();
}

static PyObject* field_set_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.instance, S.value, a)) return nullptr;
    PyObject* closure = as_function(self)->closure;
    // An own reference keeps the key valid across the cast and the store, independently of the
    // closure tuple.
    Ref name = Ref::borrow(PyTuple_GET_ITEM(closure, 0));
    // The cast runs before `_data` is fetched, so a cast that raises leaves the stored value as it
    // was.
    Ref value = apply_cast(PyTuple_GET_ITEM(closure, 1), a[2]);
    if (!value) return nullptr;
    Ref data = get_slot(a[1], S._data);
    if (!data || !set_item(data.get(), name.get(), value.get())) return nullptr;
    Py_RETURN_NONE;
}

// Returns an instance of the new class, not the class itself. Getter and setter share one closure,
// (name, cast), and read it by position: item 0 is the key and item 1 the cast, which only the
// setter uses.
Ref field_property(Tables* t, PyObject* name, PyObject* cast, PyObject* optional) {
    int is_optional = PyObject_IsTrue(optional);
    if (is_optional < 0) return Ref();
    Ref closure = Ref::steal(PyTuple_Pack(2, name, cast));
    if (!closure) return Ref();
    // Optionality is settled here, once, by choosing a template instance, so later changes to the
    // truth value of `optional` have no effect on the getter.
    FunctionInit get_init{is_optional ? guarded<field_get_impl<true>> : guarded<field_get_impl<false>>,
                          S.__get__, "model.<locals>.field_property.<locals>.FieldProperty.__get__",
                          closure.get()};
    FunctionInit set_init{guarded<field_set_impl>, S.__set__,
                          "model.<locals>.field_property.<locals>.FieldProperty.__set__", closure.get()};
    Ref get = make_function(t->ctx, get_init, &qn_field_get);
    Ref set = make_function(t->ctx, set_init, &qn_field_set);
    if (!get || !set) return Ref();
    if (!qn_field_property &&
        !(qn_field_property = PyUnicode_InternFromString("model.<locals>.field_property.<locals>.FieldProperty")))
        return Ref();
    // The mask names exactly the dunders given in the items. There is no `__init__`, which is why
    // the class is then called without arguments.
    Ref cls = make_class(S.FieldProperty, qn_field_property,
                         {{S.__get__, get.get()}, {S.__set__, set.get()}}, SLOT_GET | SLOT_SET);
    if (!cls) return Ref();
    return call0(cls.get());
}

// ------------------------------------ CompoundProperty, MultiValueProperty

static PyObject* property_init_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.name, S.field, a)) return nullptr;
    // Both values become ordinary attributes of the descriptor. The getter and setters read `name`
    // back on each use, so rebinding it redirects the descriptor to another key.
    if (PyObject_SetAttr(a[0], S.name, a[1]) < 0 || PyObject_SetAttr(a[0], S.field, a[2]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject* property_get_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.instance, S.objtype, a)) return nullptr;
    Ref compounds = get_slot(a[1], S._compounds);
    if (!compounds) return nullptr;
    Ref name = getattr(a[0], S.name);
    if (!name) return nullptr;
    return PyObject_GetItem(compounds.get(), name.get());
}

static PyObject* compound_set_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.instance, S.value, a)) return nullptr;
    // Here the closure is the model's Tables object itself, not a tuple as in the FieldProperty
    // functions.
    Tables* t = as_tables(as_function(self)->closure);
    Ref name = getattr(a[0], S.name);
    if (!name) return nullptr;
    Ref cast = table_item(t->casts, name.get());
    if (!cast) return nullptr;
    Ref result = apply_cast(cast.get(), a[2]);
    if (!result) return nullptr;
    Ref compound, stored;
    // The pair is taken apart before either store, so a result that doesn't unpack changes neither
    // mapping. For a result (A, B), `_compounds[name]` becomes A and `_data[name]` becomes B.
    if (!unpack2(result.get(), compound, stored)) return nullptr;
    Ref compounds = get_slot(a[1], S._compounds);
    // `name` is read again before each store because the cast may have run Python code. If it
    // rebinds `name` from "x" to "y", the cast found under "x" is used but both stores go to "y".
    if (!compounds || !(name = getattr(a[0], S.name)) ||
        !set_item(compounds.get(), name.get(), compound.get()))
        return nullptr;
    Ref data = get_slot(a[1], S._data);
    if (!data || !(name = getattr(a[0], S.name)) || !set_item(data.get(), name.get(), stored.get()))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject* multi_set_impl(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    PyObject* a[3];
    if (!parse3(self, args, nargsf, kwnames, S.instance, S.value, a)) return nullptr;
    Tables* t = as_tables(as_function(self)->closure);
    Ref name = getattr(a[0], S.name);
    if (!name) return nullptr;
    Ref proxy = table_item(t->proxies, name.get());
    if (!proxy) return nullptr;
    // `_data` is fetched before the cast runs, so the proxy receives the mapping that was in place
    // at that point.
    Ref data = get_slot(a[1], S._data);
    if (!data || !(name = getattr(a[0], S.name))) return nullptr;
    Ref cast = table_item(t->casts, name.get());
    if (!cast) return nullptr;
    Ref value = apply_cast(cast.get(), a[2]);
    if (!value) return nullptr;
    // The proxy gets both the data mapping and the cast value. Only its result is stored below,
    // under `_compounds`; this function makes no store into `_data` itself.
    Ref compound = call2(proxy.get(), data.get(), value.get());
    if (!compound) return nullptr;
    Ref compounds = get_slot(a[1], S._compounds);
    if (!compounds || !(name = getattr(a[0], S.name)) ||
        !set_item(compounds.get(), name.get(), compound.get()))
        return nullptr;
    Py_RETURN_NONE;
}

// Filled by position in the two makers below, so the member order must match theirs. The cache
// members point at the file's static pointers, and `set_impl` is expected already wrapped in
// `guarded`.
struct PropertyClassInit {
    PyObject* name;
    const char* qualname;
    PyObject** qualname_cache;
    const char* init_qualname;
    PyObject** init_cache;
    const char* get_qualname;
    PyObject** get_cache;
    vectorcallfunc set_impl;
    const char* set_qualname;
    PyObject** set_cache;
};

static Ref make_property_class(Tables* t, const PropertyClassInit& p) {
    Ref init = make_function(t->ctx, {guarded<property_init_impl>, S.__init__, p.init_qualname}, p.init_cache);
    Ref get = make_function(t->ctx, {guarded<property_get_impl>, S.__get__, p.get_qualname}, p.get_cache);
    // Only the setter needs the model's casts and proxies, so only it carries the tables as its
    // closure; `__init__` and `__get__` work from the descriptor's attributes.
    Ref set = make_function(t->ctx, {p.set_impl, S.__set__, p.set_qualname, reinterpret_cast<PyObject*>(t)},
                            p.set_cache);
    if (!init || !get || !set) return Ref();
    if (!*p.qualname_cache && !(*p.qualname_cache = PyUnicode_InternFromString(p.qualname))) return Ref();
    // Returns the class, to be instantiated with a name and a field, hence SLOT_INIT in the mask.
    return make_class(p.name, *p.qualname_cache,
                      {{S.__init__, init.get()}, {S.__get__, get.get()}, {S.__set__, set.get()}},
                      SLOT_INIT | SLOT_GET | SLOT_SET);
}

Ref make_compound_property_class(Tables* t) {
    return make_property_class(
        t, {S.CompoundProperty, "model.<locals>.CompoundProperty", &qn_compound,
            "model.<locals>.CompoundProperty.__init__", &qn_compound_init,
            "model.<locals>.CompoundProperty.__get__", &qn_compound_get, guarded<compound_set_impl>,
            "model.<locals>.CompoundProperty.__set__", &qn_compound_set});
}

// Differs from the compound class only in its setter and names; `__init__` and `__get__` share the
// same implementations.
Ref make_multi_value_property_class(Tables* t) {
    return make_property_class(
        t, {S.MultiValueProperty, "model.<locals>.MultiValueProperty", &qn_multi,
            "model.<locals>.MultiValueProperty.__init__", &qn_multi_init,
            "model.<locals>.MultiValueProperty.__get__", &qn_multi_get, guarded<multi_set_impl>,
            "model.<locals>.MultiValueProperty.__set__", &qn_multi_set});
}

}  // namespace tessaril
