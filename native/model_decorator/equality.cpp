// Model instances: the generated `__eq__`, field by field with a printed
// trace, or through a construction when the other side is a dict.
#include "engine.hpp"

namespace tessaril {

// A dict on the other side becomes keyword arguments for a call of self's class, and self is
// compared with the result. Otherwise the fields are read by name in the order of t->fields, and
// the first differing pair ends the walk with False. A failed read, print or comparison ends it
// with that exception.
static PyObject* eq_impl(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    PyObject* const names[2] = {S.self, S.other};
    if (parse_fixed(fn, args, TS_NARGS(nargsf), kwnames, names, 2, a) < 0) return nullptr;
    PyObject *self = a[0], *other = a[1];
    PyObject* closure = closure_of(fn);
    if (!closure) return nullptr;
    Tables* t = as_tables(closure);
    PyObject* print = as_function(fn)->ctx->print;

    if (PyDict_Check(other)) {
        Ref klass = getattr(self, S.__class__);
        if (!klass) return nullptr;
        // The call gets a new dict as its keywords, so the callee never works on the caller's own.
        Ref copy = PyDict_CheckExact(other) ? Ref::steal(PyDict_Copy(other))
                                            : call1(reinterpret_cast<PyObject*>(&PyDict_Type), other);
        if (!copy) return nullptr;
        Ref built = Ref::steal(PyObject_Call(klass.get(), consts.empty_tuple, copy.get()));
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
        // Both values are read again after the trace was printed, so a getter with side effects
        // runs twice per field.
        Ref mine = getattr(self, name.get());
        if (!mine) return nullptr;
        Ref theirs = getattr(other, name.get());
        if (!theirs) return nullptr;
        // The result of != may be an object other than a bool, hence the separate truth test. With
        // 1 and 2, r is 1: S.false_ is printed and the walk stops.
        Ref differs = Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_NE));
        if (!differs) return nullptr;
        int r = PyObject_IsTrue(differs.get());
        if (r < 0) return nullptr;
        if (!call1(print, r ? S.false_ : S.true_)) return nullptr;
        if (r) Py_RETURN_FALSE;
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

Ref make_model_eq(Tables* t) {
    FunctionInit init{guarded<eq_impl>, S.__eq__, S.qn_model_eq, reinterpret_cast<PyObject*>(t)};
    init.text_signature = "(self, other)";
    return make_function(t->ctx, init);
}

}  // namespace tessaril
