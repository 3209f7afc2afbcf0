// Class creation through `type()` and the native slots installed on the
// classes made that way (see type_slots.hpp for why).
#include "type_slots.hpp"
#include "internal_type.hpp"

#include "function.hpp"

#include <vector>

namespace tessaril {

// The functions a class of ours was made with, one per patched slot, kept
// in the class's unused `tp_cache` member: the class owns it (the
// interpreter visits and releases that member with the class; 3.14 calls
// the member unused and still does, which the load checks), and the
// interpreter puts its generic slot back whenever the dunder changes, so a
// native slot that finds the dispatch of its own class finds the function
// the dunder still names.  Subclasses have no dispatch and look the dunder
// up along their MRO.  `lean_get` is that of `get`, kept beside it (one
// load less on every read); it is set and cleared with `get`.
struct Dispatch {
    PyObject_HEAD PyObject* init;
    PyObject* get;
    PyObject* set;
    PyObject* eq;
    LeanGet lean_get;
};

static int dispatch_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* d = reinterpret_cast<Dispatch*>(self);
    Py_VISIT(d->init);
    Py_VISIT(d->get);
    Py_VISIT(d->set);
    Py_VISIT(d->eq);
    return 0;
}

static int dispatch_clear(PyObject* self) {
    auto* d = reinterpret_cast<Dispatch*>(self);
    Py_CLEAR(d->init);
    d->lean_get = nullptr;
    Py_CLEAR(d->get);
    Py_CLEAR(d->set);
    Py_CLEAR(d->eq);
    return 0;
}

static void dispatch_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, dispatch_dealloc)
    dispatch_clear(self);
    PyObject_GC_Del(self);
    TS_TRASHCAN_END(self)
}

static PyTypeObject DispatchType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Whether the interpreter's class traversal visits `tp_cache` (checked at
// load): only then may a dispatch live there.
static bool dispatch_in_tp_cache = false;

// The dunder of type(self) when it is one of our functions (empty
// otherwise, no exception), with what keeps it alive for the call: the
// class whose dispatch names it (the instance may be given another class
// meanwhile), or the function itself when it was looked up.  Holding the
// class rather than the function matters with the GIL off: a count written
// by every call in every thread makes them wait for each other, and the
// free-threaded interpreter stops counting references to classes once a
// second thread has started.
struct Dunder {
    Ref keep;
    PyObject* f = nullptr;
    explicit operator bool() const { return f != nullptr; }
    PyObject* get() const { return f; }
};

static Dunder own_dunder(PyObject* self, PyObject* Dispatch::*member, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    // The dispatch never changes while its class lives.
    PyObject* cache = tp->tp_cache;
    if (cache && Py_TYPE(cache) == &DispatchType) {
        if (PyObject* f = reinterpret_cast<Dispatch*>(cache)->*member)
            return Dunder{Ref::borrow(reinterpret_cast<PyObject*>(tp)), f};
    }
    Ref f = type_lookup(tp, name);
    if (!f || !is_native_function(f.get())) return Dunder{};
    PyObject* raw = f.get();
    return Dunder{std::move(f), raw};
}

[[gnu::noinline]] PyObject* descr_get_rest(PyObject* self, PyObject* obj, PyObject* type) {
    Dunder f = own_dunder(self, &Dispatch::get, S.__get__);
    if (!f) return generic.descr_get(self, obj, type);
    NativeFunction* nf = as_function(f.get());
    if (nf->fast_get && nf->closure) {
        TS_ASSERT(!PyErr_Occurred());
        PyObject* result = nf->fast_get(nf->closure, obj ? obj : Py_None);
        TS_ASSERT_RESULT(result);
        return result;
    }
    PyObject* args[3] = {self, obj ? obj : Py_None, type ? type : Py_None};
    return nf->vectorcall(f.get(), args, 3, nullptr);
}

static PyObject* native_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    // A lean read runs nothing, so the class that owns its function (and
    // is owned by `self`) needs no reference of ours meanwhile.
    PyObject* cache = Py_TYPE(self)->tp_cache;
    if (obj && cache && Py_TYPE(cache) == &DispatchType) {
        auto* d = reinterpret_cast<Dispatch*>(cache);
        if (LeanGet lean = d->lean_get)
            if (PyObject* closure = as_function(d->get)->closure) return lean(self, obj, type, closure);
    }
    return descr_get_rest(self, obj, type);
}

static int native_descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    Dunder f = value ? own_dunder(self, &Dispatch::set, S.__set__) : Dunder{};
    if (!f) return generic.descr_set(self, obj, value);
    NativeFunction* nf = as_function(f.get());
    if (nf->fast_set && nf->closure) {
        TS_ASSERT(!PyErr_Occurred());
        int rc = nf->fast_set(nf->closure, obj, value);
        TS_ASSERT_RESULT(rc == 0);
        return rc;
    }
    PyObject* args[3] = {self, obj, value};
    Ref r = Ref::steal(nf->vectorcall(f.get(), args, 3, nullptr));
    return r ? 0 : -1;
}

static int native_init(PyObject* self, PyObject* args, PyObject* kwds) {
    Dunder f = own_dunder(self, &Dispatch::init, S.__init__);
    if (!f) return generic.init(self, args, kwds);
    Ref r = Ref::steal(catching([&]() -> PyObject* {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        PyObject* small[8];
        std::vector<PyObject*> big;
        PyObject** stack = small;
        if (n + 1 > 8) {
            big.resize(static_cast<size_t>(n + 1));
            stack = big.data();
        }
        // The tuple is the caller's and immutable, so its items live for the call.
        stack[0] = self;
        for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
        NativeFunction* nf = as_function(f.get());
        if (nf->dictcall) return nf->dictcall(nf, stack, n + 1, kwds);
        Ref full = Ref::steal(PyTuple_New(n + 1));
        if (!full) return nullptr;
        for (Py_ssize_t i = 0; i <= n; ++i) PyTuple_SET_ITEM(full.get(), i, Py_NewRef(stack[i]));
        return PyObject_Call(f.get(), full.get(), kwds);
    }));
    if (!r) return -1;
    if (r.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r.get())->tp_name);
        return -1;
    }
    return 0;
}

#ifdef TS_CLASS_VECTORCALL
// What calling a class does when it cannot take the way below: its
// metaclass's tp_call with the arguments as a tuple and a dict, inside the
// interpreter's recursion check, as the interpreter calls an object
// without a vectorcall entry.
static PyObject* call_through_metaclass(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ternaryfunc call = Py_TYPE(cls)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw) {
        if (!(kwargs = Ref::steal(PyDict_New()))) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call(cls, tuple.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    return result;
}

// Calling a model class: what `type.__call__` does (object.__new__, then
// our __init__ on the new instance, inside the same recursion check), with
// the arguments handed on as they came, while the class still has
// `object.__new__`, our tp_init with its own dispatch, no abstract methods
// and no instance dict, and `type` as its metaclass (`__class__` of a class
// can be assigned).  Anything else calls through the metaclass.
static PyObject* class_call(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    Py_ssize_t nargs = TS_NARGS(nargsf);
    PyObject* cache = tp->tp_cache;
    PyObject* init = cache && Py_TYPE(cache) == &DispatchType ? reinterpret_cast<Dispatch*>(cache)->init : nullptr;
    if (!init || Py_TYPE(cls) != &PyType_Type || tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_init != native_init ||
        tp->tp_dictoffset != 0 || PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT | TS_TPFLAGS_MANAGED_DICT))
        return call_through_metaclass(cls, args, nargs, kwnames);
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // The caller holds the class, whose dispatch holds `init`.
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    Ref r;
    if (obj) {
        Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        NativeFunction* nf = as_function(init);
        if (total == nargs && nf->fast_init && nf->closure) {
            // No keyword: the function's own entry behind the same guard.
            PyObject* closure = nf->closure;
            r = Ref::steal(guarded_call([&] { return nf->fast_init(closure, obj.get(), args, nargs); }));
        } else if (nargsf & TS_ARGS_OFFSET) {
            // The slot before the arguments is ours to use for the call.
            PyObject** stack = const_cast<PyObject**>(args) - 1;
            PyObject* saved = stack[0];
            stack[0] = obj.get();
            r = Ref::steal(nf->vectorcall(init, stack, static_cast<size_t>(nargs + 1), kwnames));
            stack[0] = saved;
        } else {
            PyObject* small[8];
            std::vector<PyObject*> big;
            PyObject** stack = small;
            if (total + 1 > 8) {
                big.resize(static_cast<size_t>(total + 1));
                stack = big.data();
            }
            stack[0] = obj.get();
            for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
            r = Ref::steal(nf->vectorcall(init, stack, static_cast<size_t>(nargs + 1), kwnames));
        }
    }
    Py_LeaveRecursiveCall();
    if (!r) return nullptr;
    if (r.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r.get())->tp_name);
        return nullptr;
    }
    return obj.release();
}

// An entry point from the interpreter: no C++ exception may leave it.
static PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return catching([&] { return class_call(cls, args, nargsf, kwnames); });
}
#endif

static PyObject* native_richcompare(PyObject* self, PyObject* other, int op) {
    Dunder f = op == Py_EQ ? own_dunder(self, &Dispatch::eq, S.__eq__) : Dunder{};
    if (!f) return generic.richcompare(self, other, op);
    PyObject* args[2] = {self, other};
    return as_function(f.get())->vectorcall(f.get(), args, 2, nullptr);
}

// Installs `native` in `slot` if the slot holds the interpreter's generic
// one; true if it did.
template <typename Fn>
static bool adopt(Fn& slot, Fn generic_slot, Fn native) {
    if (!slot || slot != generic_slot) return false;
    slot = native;
    return true;
}

// The function under `dunder` among the namespace items, if it is ours.
static PyObject* item_function(std::initializer_list<std::pair<PyObject*, PyObject*>> items, PyObject* dunder) {
    for (const auto& item : items)
        if (item.first == dunder && is_native_function(item.second)) return item.second;
    return nullptr;
}

static int install(PyTypeObject* tp, std::initializer_list<std::pair<PyObject*, PyObject*>> items, unsigned mask) {
    auto* d = PyObject_GC_New(Dispatch, &DispatchType);
    if (!d) return -1;
    d->init = d->get = d->set = d->eq = nullptr;
    d->lean_get = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(d));
    if ((mask & SLOT_INIT) && adopt(tp->tp_init, generic.init, native_init)) {
        d->init = Py_XNewRef(item_function(items, S.__init__));
#ifdef TS_CLASS_VECTORCALL
        if (d->init && dispatch_in_tp_cache && Py_TYPE(tp) == &PyType_Type) tp->tp_vectorcall = class_vectorcall;
#endif
    }
    if ((mask & SLOT_GET) && adopt(tp->tp_descr_get, generic.descr_get, native_descr_get)) {
        d->get = Py_XNewRef(item_function(items, S.__get__));
        if (d->get) d->lean_get = as_function(d->get)->lean_get;
    }
    if ((mask & SLOT_SET) && adopt(tp->tp_descr_set, generic.descr_set, native_descr_set))
        d->set = Py_XNewRef(item_function(items, S.__set__));
    if ((mask & SLOT_EQ) && adopt(tp->tp_richcompare, generic.richcompare, native_richcompare))
        d->eq = Py_XNewRef(item_function(items, S.__eq__));
    PyObject_GC_Track(d);
    if (dispatch_in_tp_cache && !tp->tp_cache) tp->tp_cache = owner.release();
    PyType_Modified(tp);
    return 0;
}

Ref make_class(PyObject* name, PyObject* qualname, std::initializer_list<std::pair<PyObject*, PyObject*>> items,
               unsigned mask) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), S.__module__, S.module_name) < 0 ||
        PyDict_SetItem(ns.get(), S.__qualname__, qualname) < 0)
        return Ref();
    for (const auto& item : items)
        if (PyDict_SetItem(ns.get(), item.first, item.second) < 0) return Ref();
    Ref cls = call3(reinterpret_cast<PyObject*>(&PyType_Type), name, consts.empty_tuple, ns.get());
    if (cls && PyType_Check(cls.get()) && install(reinterpret_cast<PyTypeObject*>(cls.get()), items, mask) < 0)
        return Ref();
    return cls;
}

int init_slots() {
    if (ready_internal_type(DispatchType, "tessaril.model_decorator.dispatch", sizeof(Dispatch), dispatch_dealloc,
                            dispatch_traverse, dispatch_clear) < 0)
        return -1;
    // Any dunder that is not a slot wrapper makes `type()` install the
    // generic slot; a string stands in for the functions.
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return -1;
    for (PyObject* dunder : {S.__init__, S.__get__, S.__set__, S.__eq__})
        if (PyDict_SetItem(ns.get(), dunder, S.empty) < 0) return -1;
    Ref probe = call3(reinterpret_cast<PyObject*>(&PyType_Type), S.ModelClass, consts.empty_tuple, ns.get());
    if (!probe) return -1;
    auto* tp = reinterpret_cast<PyTypeObject*>(probe.get());
    generic = GenericSlots{tp->tp_descr_get, tp->tp_descr_set, tp->tp_init, tp->tp_richcompare};
    if (!generic.descr_get || !generic.descr_set || !generic.init || !generic.richcompare) {
        PyErr_SetString(PyExc_ImportError, "tessaril: the interpreter's generic class slots were not found");
        return -1;
    }
    // A marker in the probe's tp_cache, which the probe then owns: the
    // traversal must report it.  (Its release with the class is what the
    // leak checks see on every interpreter.)
    dispatch_in_tp_cache = false;
    if (!tp->tp_cache && Py_TYPE(probe.get())->tp_traverse) {
        Ref marker = Ref::steal(PyList_New(0));
        if (!marker) return -1;
        tp->tp_cache = Py_NewRef(marker.get());
        struct Seen {
            PyObject* marker;
            bool seen;
        } seen{marker.get(), false};
        Py_TYPE(probe.get())
            ->tp_traverse(
                probe.get(),
                [](PyObject* o, void* arg) {
                    auto* s = static_cast<Seen*>(arg);
                    if (o == s->marker) s->seen = true;
                    return 0;
                },
                &seen);
        dispatch_in_tp_cache = seen.seen;
    }
    return 0;
}

}  // namespace tessaril
