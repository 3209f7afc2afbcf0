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
// through the native slots of type_slots.cpp.  A field read or an uncast write
// that finds an exact dict in a plain `_data` slot runs no code of ours that
// could recurse, so only the other reads and writes enter the recursion
// accounting.
#include "casts.hpp"
#include "internal_type.hpp"
#include "declaration_access.hpp"
#include "engine.hpp"
#include "notes.hpp"
#include "type_slots.hpp"

namespace tessaril {

static int parse3(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject* second,
                  PyObject* third, PyObject** out) {
    PyObject* const names[3] = {S.self, second, third};
    return parse_fixed(self, args, TS_NARGS(nargsf), kwnames, names, 3, out);
}

// ------------------------------------------------------------ FieldProperty

// What the methods of one FieldProperty class work on: the field's name and
// cast, and where the instances' `_data` slot was last found.  Callers hold
// the function whose closure it is, so it outlives every call.
struct FieldState {
    PyObject_HEAD PyObject* name;
    PyObject* cast;
#ifdef TS_DICT_DIRECT
    dict_table::StrKey key;      // the name, for str_lookup
    dict_table::ShortStr words;  // the name, for str_hinted_short
    Py_ssize_t hint;             // where the name was last found in a `_data` table
#endif
    SlotCache data_get;
    SlotCache data_set;
};

static int field_state_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<FieldState*>(self);
    Py_VISIT(s->name);
    Py_VISIT(s->cast);
    return 0;
}

static void field_state_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, field_state_dealloc)
    auto* s = reinterpret_cast<FieldState*>(self);
    Py_CLEAR(s->name);
    Py_CLEAR(s->cast);
    s->data_get.~SlotCache();
    s->data_set.~SlotCache();
    PyObject_GC_Del(self);
    TS_TRASHCAN_END(self)
}

static PyTypeObject FieldStateType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int init_accessor_types() {
    return ready_internal_type(FieldStateType, "tessaril.model_decorator.field_state", sizeof(FieldState),
                               field_state_dealloc, field_state_traverse);
}

template <bool Optional>
static PyObject* read_dict(PyObject* data, PyObject* name) {
    // Whatever runs during the lookup (a colliding key's __eq__) may drop
    // `_data` from the instance.
    Ref hold = Ref::borrow(data);
    Ref value;
    int r = dict_get(data, name, value);
    if (r > 0) return value.release();
    if (r == 0) {
        if (Optional) return Py_NewRef(Py_None);
        raise_key_error(name);
    }
    return nullptr;
}

#ifdef TS_DICT_DIRECT
// What field_lean_get does where str_hinted_short cannot vouch for the
// hinted entry of the str-only table `h` of `data`: the whole lookup, kept
// out of the hit path, which then needs no stack.
template <bool Optional>
[[gnu::noinline]] static PyObject* field_lean_lookup(PyObject* self, PyObject* instance, PyObject* type, FieldState* st,
                                                     PyObject* data, const dict_table::Head* h) {
    Found how;
    PyObject* v = str_lookup_in(h, st->key, st->hint, how);
    TS_ASSERT(lookup_is_right(data, st->name, v, how));
    (void)data;
    if (v) return Py_NewRef(v);
    if (Optional && how == Found::absent) return Py_NewRef(Py_None);
    return descr_get_rest(self, instance, type);
}

// The read of an exact dict in a plain `_data` slot, on the dict's own
// table (see str_lookup), installed only where the layout was confirmed at
// load; anything else goes on to descr_get_rest.
template <bool Optional>
static PyObject* field_lean_get(PyObject* self, PyObject* instance, PyObject* type, PyObject* closure) {
    auto* st = reinterpret_cast<FieldState*>(closure);
    Py_ssize_t offset = st->data_get.lookup(Py_TYPE(instance), false);
    if (offset >= 0) {
        PyObject* data = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance) + offset);
        if (data && PyDict_CheckExact(data)) {
            if (const dict_table::Head* h = dict_table::str_table_confirmed(data)) {
                if (PyObject* v = str_hinted_short(h, st->key, st->words, st->hint)) {
                    TS_ASSERT(lookup_is_right(data, st->name, v, Found::value));
                    return Py_NewRef(v);
                }
                return field_lean_lookup<Optional>(self, instance, type, st, data, h);
            }
        }
    }
    return descr_get_rest(self, instance, type);
}
#endif

template <bool Optional>
static PyObject* field_get(PyObject* closure, PyObject* instance) {
    auto* st = reinterpret_cast<FieldState*>(closure);
    Peek data = peek_storage(instance, S._data, &st->data_get);
    if (data && PyDict_CheckExact(data.get())) {
#ifdef TS_DICT_DIRECT
        Found how;
        PyObject* v = str_lookup(data.get(), st->key, st->hint, how);
        TS_ASSERT(lookup_is_right(data.get(), st->name, v, how));
        if (v) return Py_NewRef(v);
        if (Optional && how == Found::absent) return Py_NewRef(Py_None);
#endif
        return read_dict<Optional>(data.get(), st->name);
    }
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    Ref d = get_storage(instance, S._data);
    if (!d) return nullptr;
    if (PyDict_CheckExact(d.get())) return read_dict<Optional>(d.get(), st->name);
    if (!Optional) return PyObject_GetItem(d.get(), st->name);
    return call_get(d.get(), st->name).release();
}

static int field_set(PyObject* closure, PyObject* instance, PyObject* value) {
    auto* st = reinterpret_cast<FieldState*>(closure);
    // A cast that hands `value` back and a plain slot holding an exact dict:
    // nothing of ours runs that could recurse.
    if (cast_is_identity(st->cast, value)) {
        Peek data = peek_storage(instance, S._data, &st->data_set);
        if (data && PyDict_CheckExact(data.get())) {
            Ref hold = own(std::move(data));
            return PyDict_SetItem(hold.get(), st->name, value);
        }
    }
    RecursionGuard guard;
    if (!guard.entered()) return -1;
    Ref cast_value = noted(apply_cast(st->cast, value), instance, st->name, NoteSite::cast, true);
    if (!cast_value) return -1;
    Ref data = get_storage(instance, S._data, &st->data_set);
    if (!data) return -1;
    return set_item(data.get(), st->name, cast_value.get());
}

template <bool Optional>
static PyObject* field_get_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (parse3(self, args, nargsf, kwnames, S.instance, S.objtype, a) < 0) return nullptr;
    PyObject* closure = closure_of(self);
    if (!closure) return nullptr;
    return field_get<Optional>(closure, a[1]);
}

static PyObject* field_set_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (parse3(self, args, nargsf, kwnames, S.instance, S.value, a) < 0) return nullptr;
    PyObject* closure = closure_of(self);
    if (!closure || field_set(closure, a[1], a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

Ref field_property(Tables* t, PyObject* name, PyObject* cast, PyObject* optional) {
    int is_optional = PyObject_IsTrue(optional);
    if (is_optional < 0) return Ref();
    auto* st = PyObject_GC_New(FieldState, &FieldStateType);
    if (!st) return Ref();
    st->name = Py_NewRef(name);
    st->cast = Py_NewRef(cast);
#ifdef TS_DICT_DIRECT
    st->key = lookup_key(name);
    st->words = dict_table::short_str(name);
    st->hint = 0;
#endif
    new (&st->data_get) SlotCache();
    new (&st->data_set) SlotCache();
    PyObject_GC_Track(st);
    Ref closure = Ref::steal(reinterpret_cast<PyObject*>(st));
    FunctionInit get_init{is_optional ? guarded<field_get_impl<true>> : guarded<field_get_impl<false>>, S.__get__,
                          S.qn_field_get, closure.get()};
    get_init.fast_get = is_optional ? field_get<true> : field_get<false>;
#ifdef TS_DICT_DIRECT
    if (dict_layout.direct) get_init.lean_get = is_optional ? field_lean_get<true> : field_lean_get<false>;
#endif
    get_init.text_signature = "(self, instance, objtype)";
    FunctionInit set_init{guarded<field_set_impl>, S.__set__, S.qn_field_set, closure.get()};
    set_init.fast_set = field_set;
    set_init.text_signature = "(self, instance, value)";
    Ref get = make_function(t->ctx, get_init);
    if (!get) return Ref();
    Ref set = make_function(t->ctx, set_init);
    if (!set) return Ref();
    Ref cls = make_class(S.FieldProperty, S.qn_field_property, {{S.__get__, get.get()}, {S.__set__, set.get()}},
                         SLOT_GET | SLOT_SET);
    if (!cls) return Ref();
    return call0(cls.get());
}

// ------------------------------------ CompoundProperty, MultiValueProperty

static PyObject* property_init_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (parse3(self, args, nargsf, kwnames, S.name, S.field, a) < 0) return nullptr;
    if (PyObject_SetAttr(a[0], S.name, a[1]) < 0 || PyObject_SetAttr(a[0], S.field, a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* property_get_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (parse3(self, args, nargsf, kwnames, S.instance, S.objtype, a) < 0) return nullptr;
    Ref compounds = get_storage(a[1], S._compounds);
    if (!compounds) return nullptr;
    Ref name = getattr(a[0], S.name);
    if (!name) return nullptr;
    return PyObject_GetItem(compounds.get(), name.get());
}

// The arguments of a compound or multi-value `__set__(self, instance,
// value)` and the tables of its model; false with an exception set.
struct SetCall {
    PyObject* self;
    PyObject* instance;
    PyObject* value;
    Tables* t;
};

static bool parse_set(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames, SetCall& call) {
    PyObject* a[3];
    if (parse3(fn, args, nargsf, kwnames, S.instance, S.value, a) < 0) return false;
    PyObject* closure = closure_of(fn);
    if (!closure) return false;
    call = SetCall{a[0], a[1], a[2], as_tables(closure)};
    return true;
}

// instance.<slot>[self.name] = value, the descriptor's name read anew: 0 or -1.
static int store_under_name(const SetCall& call, PyObject* slot, PyObject* value) {
    Ref storage = get_storage(call.instance, slot);
    if (!storage) return -1;
    Ref name = getattr(call.self, S.name);
    return name ? set_item(storage.get(), name.get(), value) : -1;
}

static PyObject* compound_set_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    SetCall call;
    if (!parse_set(self, args, nargsf, kwnames, call)) return nullptr;
    Ref name = getattr(call.self, S.name);
    if (!name) return nullptr;
    Ref cast = table_get(call.t->casts, name.get());
    if (!cast) return nullptr;
    Ref result = noted(apply_cast(cast.get(), call.value), call.instance, name.get(), NoteSite::cast, true);
    if (!result) return nullptr;
    Ref compound, stored;
    if (unpack2(result.get(), compound, stored) < 0) {
        note_field_error(call.instance, name.get(), NoteSite::cast, true);
        return nullptr;
    }
    if (store_under_name(call, S._compounds, compound.get()) < 0 || store_under_name(call, S._data, stored.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject* multi_set_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    SetCall call;
    if (!parse_set(self, args, nargsf, kwnames, call)) return nullptr;
    Ref name = getattr(call.self, S.name);
    if (!name) return nullptr;
    Ref proxy = table_get(call.t->proxies, name.get());
    if (!proxy) return nullptr;
    Ref data = get_storage(call.instance, S._data);
    if (!data || !(name = getattr(call.self, S.name))) return nullptr;
    Ref cast = table_get(call.t->casts, name.get());
    if (!cast) return nullptr;
    Ref value = noted(apply_cast(cast.get(), call.value), call.instance, name.get(), NoteSite::cast, true);
    if (!value) return nullptr;
    Ref compound = noted(call2(proxy.get(), data.get(), value.get()), call.instance, name.get(), NoteSite::proxy, true);
    if (!compound || store_under_name(call, S._compounds, compound.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

struct PropertyClassInit {
    PyObject* name;
    PyObject* qualname;
    PyObject* init_qualname;
    PyObject* get_qualname;
    vectorcallfunc set_impl;
    PyObject* set_qualname;
};

static Ref make_property_class(Tables* t, const PropertyClassInit& p) {
    FunctionInit init_init{guarded<property_init_impl>, S.__init__, p.init_qualname};
    init_init.text_signature = "(self, name, field)";
    FunctionInit get_init{guarded<property_get_impl>, S.__get__, p.get_qualname};
    get_init.text_signature = "(self, instance, objtype)";
    FunctionInit set_init{p.set_impl, S.__set__, p.set_qualname, reinterpret_cast<PyObject*>(t)};
    set_init.text_signature = "(self, instance, value)";
    Ref init = make_function(t->ctx, init_init);
    if (!init) return Ref();
    Ref get = make_function(t->ctx, get_init);
    if (!get) return Ref();
    Ref set = make_function(t->ctx, set_init);
    if (!set) return Ref();
    return make_class(p.name, p.qualname, {{S.__init__, init.get()}, {S.__get__, get.get()}, {S.__set__, set.get()}},
                      SLOT_INIT | SLOT_GET | SLOT_SET);
}

Ref make_compound_property_class(Tables* t) {
    return make_property_class(t, {S.CompoundProperty, S.qn_compound, S.qn_compound_init, S.qn_compound_get,
                                   guarded<compound_set_impl>, S.qn_compound_set});
}

Ref make_multi_value_property_class(Tables* t) {
    return make_property_class(t, {S.MultiValueProperty, S.qn_multi, S.qn_multi_init, S.qn_multi_get,
                                   guarded<multi_set_impl>, S.qn_multi_set});
}

}  // namespace tessaril
