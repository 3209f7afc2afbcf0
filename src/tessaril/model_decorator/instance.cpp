// Model instances: the generated `__init__` and `__eq__`.
//
// Construction keeps the caller's dict as the value dictionary and rewrites
// it in place, in three passes over the decoration's tables (compound
// fields, multi-fields, basic fields), each field taking the first rule that
// applies: keyword, positional dict, default, factory, optional, or the
// missing-key error.  The order of every read and call is part of the
// behaviour (casts, proxies and dict subclasses may observe it), so the code
// follows it step by step; shortcuts are taken only where nothing can tell
// (an exact dict, a built-in cast that returns its argument).
#include "model.hpp"
#include "slots.hpp"

namespace tessaril {

static PyObject* qn_init;
static PyObject* qn_eq;

// kwargs.pop(key) on our private keyword dict.
static Ref pop(PyObject* kwargs, PyObject* key) {
    Ref value = table_item(kwargs, key);
    if (!value || PyDict_DelItem(kwargs, key) < 0) return Ref();
    return value;
}

// data.get(key), one argument, as the object's own method unless exact.
static Ref data_get(PyObject* data, PyObject* key) {
    if (PyDict_CheckExact(data)) {
        PyObject* v = PyDict_GetItemWithError(data, key);
        if (!v) return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
        return Ref::borrow(v);
    }
    Ref get = getattr(data, S.get);
    if (!get) return Ref();
    return call1(get.get(), key);
}

// `key in field.metadata`, reading `metadata` anew.
static int metadata_has(PyObject* field, PyObject* key) {
    Ref metadata = getattr(field, S.metadata);
    if (!metadata) return -1;
    return contains(metadata.get(), key);
}

static int field_optional(PyObject* field) {
    Ref metadata = getattr(field, S.metadata);
    if (!metadata) return -1;
    return metadata_optional(metadata.get());
}

static void missing_key(Tables* t, PyObject* name) {
    Ref cls_name = getattr(t->cls, S.__name__);
    Ref msg = join_formatted({S.msg_missing, name, S.msg_to_construct, cls_name.get()});
    if (msg) raise_value_error(t->ctx, msg.get());
}

static void unexpected_keys(Tables* t, PyObject* keys) {
    Ref msg = join_formatted({S.msg_unexpected_key, keys});
    if (msg) raise_value_error(t->ctx, msg.get());
}

// The fallback rules shared by all passes once the keyword and positional
// rules did not apply.  Sets `raw` and returns 1 when a default or factory
// gave a value; returns 0 for an absent optional field; -1 on error
// (including the missing-key error).  `before_value` runs right before the
// value is fetched, after the rule's condition: it reads the callables.
template <typename BeforeValue>
static int fallback_value(Tables* t, PyObject* name, PyObject* field, Ref& raw, BeforeValue before_value) {
    int r = metadata_has(field, S.default_);
    if (r < 0) return -1;
    if (r) {
        if (!before_value()) return -1;
        raw = Ref::steal(PyObject_GetItem(field, S.default_));
        return raw ? 1 : -1;
    }
    r = metadata_has(field, S.factory);
    if (r < 0) return -1;
    if (r) {
        if (!before_value()) return -1;
        Ref factory = Ref::steal(PyObject_GetItem(field, S.factory));
        if (!factory) return -1;
        raw = call0(factory.get());
        return raw ? 1 : -1;
    }
    r = field_optional(field);
    if (r < 0) return -1;
    if (r) return 0;
    missing_key(t, name);
    return -1;
}

// Every key of the positional dict must be a field name or component.
static bool check_keys(Tables* t, PyObject* data) {
    if (PyDict_CheckExact(data)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool all_known = true;
        while (PyDict_Next(data, &pos, &k, &v)) {
            Ref key = Ref::borrow(k);
            int r = PySet_Contains(t->field_names, key.get());
            if (r < 0) return false;
            if (!r) {
                all_known = false;
                break;
            }
        }
        if (all_known) return true;
    }
    Ref keys_method = getattr(data, S.keys);
    if (!keys_method) return false;
    Ref keys = call0(keys_method.get());
    if (!keys) return false;
    Ref key_set = Ref::steal(PySet_New(keys.get()));
    if (!key_set) return false;
    Ref unknown = Ref::steal(PyNumber_Subtract(key_set.get(), t->field_names));
    if (!unknown) return false;
    int r = PyObject_IsTrue(unknown.get());
    if (r < 0) return false;
    if (!r) return true;
    unexpected_keys(t, unknown.get());
    return false;
}

// For a model of basic fields only and an exact positional dict: looks every
// field up once, which both checks the keys (all of them are field names
// when as many were found as the dict holds) and gives the basic pass its
// values.  Returns 1 when `found` is filled, 0 when the general check must
// run instead, -1 on error.
static int lookup_basic(Tables* t, PyObject* data, PyObject** found) {
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        PyObject* v = PyDict_GetItemWithError(data, t->basic_entries[3 * i]);
        if (!v && PyErr_Occurred()) return -1;
        found[i] = v;
        matched += v != nullptr;
    }
    return matched == PyDict_GET_SIZE(data);
}

static bool compound_pass(Tables* t, PyObject* data, PyObject* compounds, PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(t->compounds, &pos, &k, &v)) {
        Ref name = Ref::borrow(k), field = Ref::borrow(v);
        Ref cast, raw;
        int r = kwargs ? PyDict_Contains(kwargs, name.get()) : 0;
        if (r < 0) return false;
        if (r) {
            if (!(cast = getattr(field.get(), S.cast)) || !(raw = pop(kwargs, name.get()))) return false;
        } else {
            Ref got = data_get(data, name.get());
            if (!got) return false;
            if (got.get() != Py_None) {
                if (!(cast = getattr(field.get(), S.cast)) || !(raw = get_item(data, name.get())))
                    return false;
            } else {
                r = fallback_value(t, name.get(), field.get(), raw,
                                   [&] { return bool(cast = getattr(field.get(), S.cast)); });
                if (r < 0) return false;
                if (r == 0) {
                    if (PyDict_SetItem(compounds, name.get(), Py_None) < 0) return false;
                    continue;
                }
            }
        }
        Ref result = apply_cast(cast.get(), raw.get());
        if (!result) return false;
        Ref compound, stored;
        if (!unpack2(result.get(), compound, stored)) return false;
        if (PyDict_SetItem(compounds, name.get(), compound.get()) < 0 ||
            !set_item(data, name.get(), stored.get()))
            return false;
    }
    return true;
}

// All component keys present in `mapping` (stops at the first absent one).
static int all_in(PyObject* mapping, PyObject* components, bool keyword_dict) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(components); ++i) {
        PyObject* key = PyTuple_GET_ITEM(components, i);
        int r = keyword_dict ? PyDict_Contains(mapping, key) : contains(mapping, key);
        if (r <= 0) return r;
    }
    return 1;
}

static bool multi_pass(Tables* t, PyObject* data, PyObject* compounds, PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(t->multi_fields, &pos, &k, &v)) {
        Ref name = Ref::borrow(k), field = Ref::borrow(v);
        Ref components = table_item(t->multi_field_components, name.get());
        if (!components) return false;
        Py_ssize_t n = PyTuple_GET_SIZE(components.get());
        Ref proxy, cast, raw, value;
        auto read_callables = [&] {
            return (proxy = getattr(field.get(), S.proxy)) && (cast = getattr(field.get(), S.cast));
        };
        int r = n == 0 ? 1 : kwargs ? all_in(kwargs, components.get(), true) : 0;
        if (r < 0) return false;
        if (r) {
            if (!(proxy = getattr(field.get(), S.proxy))) return false;
            if (!(value = Ref::steal(PyList_New(n)))) return false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = pop(kwargs, PyTuple_GET_ITEM(components.get(), i));
                if (!item) return false;
                PyList_SET_ITEM(value.get(), i, item.release());
            }
        } else if ((r = kwargs ? PyDict_Contains(kwargs, name.get()) : 0)) {
            if (r < 0 || !read_callables() || !(raw = pop(kwargs, name.get()))) return false;
        } else if ((r = all_in(data, components.get(), false))) {
            if (r < 0 || !(proxy = getattr(field.get(), S.proxy))) return false;
            if (!(value = Ref::steal(PyList_New(n)))) return false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = get_item(data, PyTuple_GET_ITEM(components.get(), i));
                if (!item) return false;
                PyList_SET_ITEM(value.get(), i, item.release());
            }
        } else {
            Ref got = data_get(data, name.get());
            if (!got) return false;
            if (got.get() != Py_None) {
                if (!read_callables() || !(raw = get_item(data, name.get()))) return false;
            } else {
                r = fallback_value(t, name.get(), field.get(), raw, read_callables);
                if (r < 0) return false;
                if (r == 0) {
                    if (PyDict_SetItem(compounds, name.get(), Py_None) < 0) return false;
                    continue;
                }
            }
        }
        if (!value && !(value = apply_cast(cast.get(), raw.get()))) return false;
        Ref compound = call2(proxy.get(), data, value.get());
        if (!compound || PyDict_SetItem(compounds, name.get(), compound.get()) < 0) return false;
    }
    return true;
}

// `found`, when given, holds each field's value in the exact positional dict
// as looked up before the pass; it stays valid only while no code has run
// since (an identity cast leaves the dict untouched), so it is dropped at
// the first field that calls or stores anything.
static bool basic_pass(Tables* t, PyObject* data, PyObject* kwargs, PyObject** found) {
    bool exact = PyDict_CheckExact(data);
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        PyObject** entry = t->basic_entries + 3 * i;
        PyObject *name = entry[0], *field = entry[1], *cast = entry[2];
        Ref raw;
        int r = kwargs ? PyDict_Contains(kwargs, name) : 0;
        if (r < 0) return false;
        if (r) {
            found = nullptr;
            if (!(raw = pop(kwargs, name))) return false;
        } else if (exact && PyUnicode_CheckExact(name)) {
            // `name in data` then `data[name]`, in one lookup.
            PyObject* current = found ? found[i] : PyDict_GetItemWithError(data, name);
            if (current) {
                if (cast_is_identity(cast, current)) continue;  // stored value stays as it is
                raw = Ref::borrow(current);
            } else if (PyErr_Occurred()) {
                return false;
            }
            found = nullptr;
        } else {
            found = nullptr;
            r = contains(data, name);
            if (r < 0) return false;
            if (r && !(raw = get_item(data, name))) return false;
        }
        if (!raw) {
            r = fallback_value(t, name, field, raw, [] { return true; });
            if (r < 0) return false;
            if (r == 0) continue;
        }
        Ref value = apply_cast(cast, raw.get());
        if (!value || !set_item(data, name, value.get())) return false;
    }
    return true;
}

static PyObject* construct(Tables* t, PyObject* self, PyObject* const* rest, Py_ssize_t nrest,
                           PyObject* kwargs) {
    Ref data = nrest ? Ref::borrow(rest[0]) : Ref::steal(PyDict_New());
    if (!data || !set_slot(self, S._data, data.get(), &t->data_slot)) return nullptr;
    Ref compounds = Ref::steal(PyDict_New());
    if (!compounds || !set_slot(self, S._compounds, compounds.get(), &t->compounds_slot)) return nullptr;
    if (!PyDict_Check(data.get())) {
        raise_value_error(t->ctx, S.msg_parameter_type);
        return nullptr;
    }
    PyObject* small[32];
    PyObject** found = nullptr;
    if (PyDict_CheckExact(data.get()) && t->n_basic <= 32 && !PyDict_GET_SIZE(t->compounds) &&
        !PyDict_GET_SIZE(t->multi_fields)) {
        int r = lookup_basic(t, data.get(), small);
        if (r < 0) return nullptr;
        if (r) found = small;
    }
    if (!found && !check_keys(t, data.get())) return nullptr;
    if (PyDict_GET_SIZE(t->compounds) && !compound_pass(t, data.get(), compounds.get(), kwargs))
        return nullptr;
    if (PyDict_GET_SIZE(t->multi_fields) && !multi_pass(t, data.get(), compounds.get(), kwargs))
        return nullptr;
    if (!basic_pass(t, data.get(), kwargs, found)) return nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Ref keys_method = getattr(kwargs, S.keys);
        Ref keys = keys_method ? call0(keys_method.get()) : Ref();
        if (keys) unexpected_keys(t, keys.get());
        return nullptr;
    }
    Py_RETURN_NONE;
}

static void self_twice(NativeFunction* f) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 function_name(reinterpret_cast<PyObject*>(f)), S.self);
}

// Binds `self` (first positional, or the keyword when there is none) and
// runs the construction with a keyword dict private to the call.
static PyObject* init_with_kwargs(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwargs) {
    PyObject* self = nullptr;
    Ref self_ref;
    if (kwargs) {
        int r = PyDict_Contains(kwargs, S.self);
        if (r < 0) return nullptr;
        if (r) {
            if (nargs) {
                self_twice(f);
                return nullptr;
            }
            if (!(self_ref = pop(kwargs, S.self))) return nullptr;
            self = self_ref.get();
        }
    }
    if (nargs) {
        self = args[0];
        ++args;
        --nargs;
    } else if (!self) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function_name(reinterpret_cast<PyObject*>(f)), "at least", (Py_ssize_t)1, "",
                     (Py_ssize_t)0);
        return nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    return construct(as_tables(f->closure), self, args, nargs, kwargs);
}

static PyObject* init_dict(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwds) {
    Ref kwargs;
    if (kwds && PyDict_GET_SIZE(kwds)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwds, &pos, &k, &v)) {
            if (!PyUnicode_Check(k)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             function_name(reinterpret_cast<PyObject*>(f)));
                return nullptr;
            }
        }
        if (!(kwargs = Ref::steal(PyDict_Copy(kwds)))) return nullptr;
    }
    return init_with_kwargs(f, args, nargs, kwargs.get());
}

static PyObject* init_vector(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (!check_keyword_names(self, kwnames)) return nullptr;
    Ref kwargs;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw) {
        if (!(kwargs = Ref::steal(PyDict_New()))) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    return init_with_kwargs(as_function(self), args, nargs, kwargs.get());
}

Ref make_model_init(Tables* t) {
    FunctionInit init{guarded<init_vector>, S.__init__, "model.<locals>.ModelClass.__init__",
                      reinterpret_cast<PyObject*>(t), nullptr, nullptr, guarded_dict<init_dict>};
    init.text_signature = "(self, *args, **kwargs)";
    return make_function(t->ctx, init, &qn_init);
}

// ----------------------------------------------------------------- equality

static PyObject* eq_impl(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    PyObject* const names[2] = {S.self, S.other};
    if (!parse_fixed(fn, args, TS_NARGS(nargsf), kwnames, names, 2, a)) return nullptr;
    PyObject *self = a[0], *other = a[1];
    NativeFunction* f = as_function(fn);
    Tables* t = as_tables(f->closure);
    PyObject* print = f->ctx->print;

    if (PyDict_Check(other)) {
        Ref klass = getattr(self, S.__class__);
        if (!klass) return nullptr;
        Ref copy = PyDict_CheckExact(other) ? Ref::steal(PyDict_Copy(other))
                                            : call1(reinterpret_cast<PyObject*>(&PyDict_Type), other);
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!copy || !no_args) return nullptr;
        Ref built = Ref::steal(PyObject_Call(klass.get(), no_args.get(), copy.get()));
        if (!built) return nullptr;
        return PyObject_RichCompare(self, built.get(), Py_EQ);
    }

    Ref it = Ref::steal(PyObject_GetIter(t->fields));
    if (!it) return nullptr;
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        {
            Ref mine = getattr(self, name.get());
            if (!mine) return nullptr;
            Ref theirs = getattr(other, name.get());
            if (!theirs || !call3(print, name.get(), mine.get(), theirs.get())) return nullptr;
        }
        Ref mine = getattr(self, name.get());
        if (!mine) return nullptr;
        Ref theirs = getattr(other, name.get());
        if (!theirs) return nullptr;
        Ref differs = Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_NE));
        if (!differs) return nullptr;
        int r = PyObject_IsTrue(differs.get());
        if (r < 0) return nullptr;
        if (!call1(print, r ? S.false_ : S.true_)) return nullptr;
        if (r) Py_RETURN_FALSE;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

Ref make_model_eq(Tables* t) {
    FunctionInit init{guarded<eq_impl>, S.__eq__, "model.<locals>.ModelClass.__eq__",
                      reinterpret_cast<PyObject*>(t)};
    init.text_signature = "(self, other)";
    return make_function(t->ctx, init, &qn_eq);
}

}  // namespace tessaril
