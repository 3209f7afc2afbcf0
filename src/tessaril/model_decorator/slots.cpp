// Class creation through `type()` and the native slots installed on the
// classes made that way (see slots.hpp for why).
#include "slots.hpp"

#include "function.hpp"

#include <vector>

namespace tessaril {

// The interpreter's generic slots, taken from the first class whose dunder
// is one of our functions.
static descrgetfunc generic_get;
static descrsetfunc generic_set;
static initproc generic_init;
static richcmpfunc generic_richcompare;

// Finds `name` on the type of `self`; our function, or null.  A small
// direct-mapped cache remembers the answer per (type, dunder) while the type
// keeps its version tag: the interpreter's lookup costs a thread-state
// access per call on newer versions.  The function stays in the type's
// namespace, so alive, for as long as the tag is unchanged.
struct DunderEntry {
    PyTypeObject* type;
    PyObject* name;
    unsigned int tag;
    PyObject* function;
};
static DunderEntry dunder_cache[256];

static PyObject* own_dunder(PyObject* self, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(self);
    DunderEntry& e = dunder_cache[((reinterpret_cast<uintptr_t>(tp) >> 5) ^
                                   (reinterpret_cast<uintptr_t>(name) >> 3)) & 255];
    if (e.type == tp && e.name == name && e.tag == tp->tp_version_tag && type_tag_valid(tp))
        return e.function;
    PyObject* f = _PyType_Lookup(tp, name);
    if (!f || !is_native_function(f)) return nullptr;
    if (type_tag_valid(tp)) e = DunderEntry{tp, name, tp->tp_version_tag, f};
    return f;
}

static PyObject* native_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (PyObject* f = own_dunder(self, S.__get__)) {
        Ref hold = Ref::borrow(f);
        if (as_function(f)->fast_get) return as_function(f)->fast_get(as_function(f)->closure, obj ? obj : Py_None);
        PyObject* args[3] = {self, obj ? obj : Py_None, type ? type : Py_None};
        return as_function(f)->vectorcall(f, args, 3, nullptr);
    }
    return generic_get(self, obj, type);
}

static int native_descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    if (value) {
        if (PyObject* f = own_dunder(self, S.__set__)) {
            Ref hold = Ref::borrow(f);
            if (as_function(f)->fast_set) return as_function(f)->fast_set(as_function(f)->closure, obj, value);
            PyObject* args[3] = {self, obj, value};
            Ref r = Ref::steal(as_function(f)->vectorcall(f, args, 3, nullptr));
            return r ? 0 : -1;
        }
    }
    return generic_set(self, obj, value);
}

static int native_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* f = own_dunder(self, S.__init__);
    if (!f) return generic_init(self, args, kwds);
    Ref hold = Ref::borrow(f);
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
        stack[0] = self;
        for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
        NativeFunction* nf = as_function(f);
        if (nf->dictcall) {
            r = Ref::steal(nf->dictcall(nf, stack, n + 1, kwds));
        } else {
            Ref full = Ref::steal(PyTuple_New(n + 1));
            if (!full) return -1;
            for (Py_ssize_t i = 0; i <= n; ++i) PyTuple_SET_ITEM(full.get(), i, Py_NewRef(stack[i]));
            r = Ref::steal(PyObject_Call(f, full.get(), kwds));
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
    if (op == Py_EQ) {
        if (PyObject* f = own_dunder(self, S.__eq__)) {
            Ref hold = Ref::borrow(f);
            PyObject* args[2] = {self, other};
            return as_function(f)->vectorcall(f, args, 2, nullptr);
        }
    }
    return generic_richcompare(self, other, op);
}

// Installs `native` in `slot` if the slot holds the interpreter's generic
// dispatcher (remembered in `generic` the first time).
template <typename Fn>
static void adopt(Fn& slot, Fn& generic, Fn native) {
    if (!slot || slot == native) return;
    if (!generic) generic = slot;
    if (slot == generic) slot = native;
}

static void install(PyTypeObject* tp, unsigned mask) {
    if (mask & SLOT_INIT) adopt(tp->tp_init, generic_init, native_init);
    if (mask & SLOT_GET) adopt(tp->tp_descr_get, generic_get, native_descr_get);
    if (mask & SLOT_SET) adopt(tp->tp_descr_set, generic_set, native_descr_set);
    if (mask & SLOT_EQ) adopt(tp->tp_richcompare, generic_richcompare, native_richcompare);
    PyType_Modified(tp);
}

static PyObject* empty_bases() {
    static PyObject* bases = PyTuple_New(0);
    return bases;
}

Ref make_class(PyObject* name, PyObject* qualname,
               std::initializer_list<std::pair<PyObject*, PyObject*>> items, unsigned mask) {
    PyObject* bases = empty_bases();
    if (!bases) return Ref();
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), S.__module__, S.module_name) < 0 ||
        PyDict_SetItem(ns.get(), S.__qualname__, qualname) < 0)
        return Ref();
    for (const auto& item : items)
        if (PyDict_SetItem(ns.get(), item.first, item.second) < 0) return Ref();
    Ref cls = call3(reinterpret_cast<PyObject*>(&PyType_Type), name, bases, ns.get());
    if (cls && PyType_Check(cls.get())) install(reinterpret_cast<PyTypeObject*>(cls.get()), mask);
    return cls;
}

}  // namespace tessaril
