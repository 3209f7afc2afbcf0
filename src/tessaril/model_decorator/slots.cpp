// Class creation through `type()` and the native slots installed on the
// classes made that way (see slots.hpp for why).
#include "slots.hpp"

#include "function.hpp"

#include <vector>

namespace tessaril {

// The dunder `name` of type(self) when it is one of our functions, as a
// strong reference; empty otherwise (no exception).  The interpreter's own
// method cache makes the lookup cheap.
static Ref own_dunder(PyObject* self, PyObject* name) {
    PyObject* f = _PyType_Lookup(Py_TYPE(self), name);
    if (!f || !is_native_function(f)) return Ref();
    return Ref::borrow(f);
}

static PyObject* native_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    Ref f = own_dunder(self, S.__get__);
    if (!f) return generic.descr_get(self, obj, type);
    NativeFunction* nf = as_function(f.get());
    if (nf->fast_get && nf->closure) return nf->fast_get(nf->closure, obj ? obj : Py_None);
    PyObject* args[3] = {self, obj ? obj : Py_None, type ? type : Py_None};
    return nf->vectorcall(f.get(), args, 3, nullptr);
}

static int native_descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    Ref f = value ? own_dunder(self, S.__set__) : Ref();
    if (!f) return generic.descr_set(self, obj, value);
    NativeFunction* nf = as_function(f.get());
    if (nf->fast_set && nf->closure) return nf->fast_set(nf->closure, obj, value);
    PyObject* args[3] = {self, obj, value};
    Ref r = Ref::steal(nf->vectorcall(f.get(), args, 3, nullptr));
    return r ? 0 : -1;
}

static int native_init(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref f = own_dunder(self, S.__init__);
    if (!f) return generic.init(self, args, kwds);
    Ref r;
    try {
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
        if (nf->dictcall) {
            r = Ref::steal(nf->dictcall(nf, stack, n + 1, kwds));
        } else {
            Ref full = Ref::steal(PyTuple_New(n + 1));
            if (!full) return -1;
            for (Py_ssize_t i = 0; i <= n; ++i) PyTuple_SET_ITEM(full.get(), i, Py_NewRef(stack[i]));
            r = Ref::steal(PyObject_Call(f.get(), full.get(), kwds));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (!r) return -1;
    if (r.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(r.get())->tp_name);
        return -1;
    }
    return 0;
}

static PyObject* native_richcompare(PyObject* self, PyObject* other, int op) {
    Ref f = op == Py_EQ ? own_dunder(self, S.__eq__) : Ref();
    if (!f) return generic.richcompare(self, other, op);
    PyObject* args[2] = {self, other};
    return as_function(f.get())->vectorcall(f.get(), args, 2, nullptr);
}

// Installs `native` in `slot` if the slot holds the interpreter's generic one.
template <typename Fn>
static void adopt(Fn& slot, Fn generic_slot, Fn native) {
    if (slot && slot == generic_slot) slot = native;
}

static void install(PyTypeObject* tp, unsigned mask) {
    if (mask & SLOT_INIT) adopt(tp->tp_init, generic.init, native_init);
    if (mask & SLOT_GET) adopt(tp->tp_descr_get, generic.descr_get, native_descr_get);
    if (mask & SLOT_SET) adopt(tp->tp_descr_set, generic.descr_set, native_descr_set);
    if (mask & SLOT_EQ) adopt(tp->tp_richcompare, generic.richcompare, native_richcompare);
    PyType_Modified(tp);
}

Ref make_class(PyObject* name, PyObject* qualname,
               std::initializer_list<std::pair<PyObject*, PyObject*>> items, unsigned mask) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), S.__module__, S.module_name) < 0 ||
        PyDict_SetItem(ns.get(), S.__qualname__, qualname) < 0)
        return Ref();
    for (const auto& item : items)
        if (PyDict_SetItem(ns.get(), item.first, item.second) < 0) return Ref();
    Ref cls = call3(reinterpret_cast<PyObject*>(&PyType_Type), name, consts.empty_tuple, ns.get());
    if (cls && PyType_Check(cls.get())) install(reinterpret_cast<PyTypeObject*>(cls.get()), mask);
    return cls;
}

int init_generic_slots() {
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
    return 0;
}

}  // namespace tessaril
