// Notes on field errors (see notes.hpp).
#include "notes.hpp"

#include "dicts.hpp"

#include "compat.hpp"
#include "state.hpp"
#include "threads.hpp"

namespace tessaril {

static bool asks_for_notes(PyTypeObject* type) {
    // The lookup walks the MRO's dicts for an exact str: no code runs.
    PyObject* marker = _PyType_Lookup(type, S.__tessaril_notes__);
    return marker == Py_True;
}

static Ref qualname_of(PyTypeObject* type) {
#ifdef TS_EXCEPTION_NOTES
    return Ref::steal(PyType_GetQualName(type));
#else
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject* q = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
        if (q && PyUnicode_Check(q)) return Ref::borrow(q);
    }
    return Ref::steal(PyUnicode_FromString(type->tp_name));
#endif
}

static Ref note_text(PyTypeObject* type, PyObject* name, NoteSite site, bool assignment) {
    Ref qualname = qualname_of(type);
    if (!qualname) return Ref();
    const char* what = site == NoteSite::cast      ? "casting"
                       : site == NoteSite::factory ? "calling the factory of"
                                                   : "calling the proxy of";
    return Ref::steal(PyUnicode_FromFormat("while %s field %R of %U%s", what, name, qualname.get(),
                                           assignment ? ", on assignment" : ""));
}

// The exception's `__notes__` list, a new empty one set when it has none
// (before 3.11 nothing else makes it), or null with no error set when it
// holds something else; null with an error set on failure.
static Ref notes_of(PyObject* error, bool create) {
    Ref notes = Ref::steal(PyObject_GetAttr(error, S.__notes__));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
        if (!create) return Ref();
        notes = Ref::steal(PyList_New(0));
        if (!notes || PyObject_SetAttr(error, S.__notes__, notes.get()) < 0) return Ref();
    }
    return PyList_Check(notes.get()) ? notes : Ref();
}

static int add_note(PyObject* error, PyObject* text) {
    // One exception object raised again and again (a cached instance) gets
    // the same note once, not once a failure.
    Ref notes = notes_of(error, false);
    if (!notes && PyErr_Occurred()) return -1;
    if (notes) {
        Ref last;
        // Another thread may change the list meanwhile (free-threaded builds).
        TS_BEGIN_CRITICAL_SECTION(notes.get());
        Py_ssize_t n = PyList_GET_SIZE(notes.get());
        if (n > 0) last = Ref::borrow(PyList_GET_ITEM(notes.get(), n - 1));
        TS_END_CRITICAL_SECTION();
        if (last && PyUnicode_Check(last.get()) && PyUnicode_Compare(last.get(), text) == 0) return 0;
    }
#ifdef TS_EXCEPTION_NOTES
    Ref method = Ref::steal(PyObject_GetAttr(error, S.add_note));
    return method && Ref::steal(PyObject_CallFunctionObjArgs(method.get(), text, nullptr)) ? 0 : -1;
#else
    // Before 3.11 nothing shows notes, but they are kept where 3.11's
    // add_note keeps them, for code that reads them.
    if (!notes && !(notes = notes_of(error, true))) return PyErr_Occurred() ? -1 : 0;  // not ours to replace
    return PyList_Append(notes.get(), text);
#endif
}

// With an exception set: adds the note `make(cls)` gives where the class
// of `instance` asks for notes.  The exception stays set, whatever happens.
template <typename MakeText>
static void note_error(PyObject* instance, MakeText make) noexcept {
    // Only errors of the program's own: no note on MemoryError (noting
    // allocates) or on what is not an Exception (KeyboardInterrupt, exits).
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref hold_type = Ref::steal(type), hold_value = Ref::steal(value), hold_tb = Ref::steal(traceback);
    // What runs below may change the instance's class.
    Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(keep_type.get());
    if (value && asks_for_notes(cls)) {
        Ref text = make(cls);
        if (!text && !PyErr_Occurred()) {
            // Nothing to say.
        } else if (!text || add_note(value, text.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                // An interrupt or an exit while noting goes on, the first
                // error as its context, as Python code would have it.
                PyObject *new_type, *new_value, *new_tb;
                PyErr_Fetch(&new_type, &new_value, &new_tb);
                PyErr_NormalizeException(&new_type, &new_value, &new_tb);
                if (new_value) PyException_SetContext(new_value, hold_value.release());
                PyErr_Restore(new_type, new_value, new_tb);
                return;
            }
            PyErr_Clear();  // the first error is what counts
        }
    }
    PyErr_Restore(hold_type.release(), hold_value.release(), hold_tb.release());
}

void note_field_error(PyObject* instance, PyObject* name, NoteSite site, bool assignment) noexcept {
    note_error(instance, [&](PyTypeObject* cls) { return note_text(cls, name, site, assignment); });
}

void note_missing_components(PyObject* instance, PyObject* field, PyObject* components, PyObject* data,
                             PyObject* kwargs) noexcept {
    note_error(instance, [&](PyTypeObject* cls) -> Ref {
        // Only where finding out runs nothing: exact dicts and exact strs.
        if (!PyDict_CheckExact(data) || (kwargs && !PyDict_CheckExact(kwargs)) || !PyTuple_Check(components))
            return Ref();
        Ref missing = Ref::steal(PyList_New(0));
        if (!missing) return Ref();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(components); ++i) {
            PyObject* key = PyTuple_GET_ITEM(components, i);
            // (An empty dict compares nothing; 3.8-3.10 give it no str-only table.)
            auto str_keys = [](PyObject* d) { return PyDict_GET_SIZE(d) == 0 || keys_are_exact_str(d); };
            if (!PyUnicode_CheckExact(key) || !str_keys(data) || (kwargs && !str_keys(kwargs))) return Ref();
            int given = PyDict_Contains(data, key);
            if (given == 0 && kwargs) given = PyDict_Contains(kwargs, key);
            if (given < 0) return Ref();
            if (!given && PyList_Append(missing.get(), key) < 0) return Ref();
        }
        Py_ssize_t n = PyList_GET_SIZE(missing.get());
        if (n == 0 || n == PyTuple_GET_SIZE(components)) return Ref();  // none or all: the message says it
        Ref qualname = qualname_of(cls);
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        Ref reprs = Ref::steal(PyList_New(n));
        if (!qualname || !sep || !reprs) return Ref();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* r = PyObject_Repr(PyList_GET_ITEM(missing.get(), i));
            if (!r) return Ref();
            PyList_SET_ITEM(reprs.get(), i, r);
        }
        Ref listed = Ref::steal(PyUnicode_Join(sep.get(), reprs.get()));
        if (!listed) return Ref();
        return Ref::steal(PyUnicode_FromFormat("multi-field %R of %U lacks its component key%s %U", field,
                                               qualname.get(), n == 1 ? "" : "s", listed.get()));
    });
}

void note_not_a_dict(PyObject* instance, PyObject* argument) noexcept {
    note_error(instance, [&](PyTypeObject* cls) -> Ref {
        Ref qualname = qualname_of(cls);
        if (!qualname) return Ref();
        return Ref::steal(PyUnicode_FromFormat("%U takes a dict as its positional argument, not %.200s", qualname.get(),
                                               Py_TYPE(argument)->tp_name));
    });
}

}  // namespace tessaril
