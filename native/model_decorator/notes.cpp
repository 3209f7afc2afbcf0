// Notes on field errors (see notes.hpp).
#include "notes.hpp"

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

void note_field_error(PyObject* instance, PyObject* name, NoteSite site, bool assignment) noexcept {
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
        Ref text = note_text(cls, name, site, assignment);
        if (!text || add_note(value, text.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                // An interrupt or an exit while noting goes on, the field's
                // error as its context, as Python code would have it.
                PyObject *new_type, *new_value, *new_tb;
                PyErr_Fetch(&new_type, &new_value, &new_tb);
                PyErr_NormalizeException(&new_type, &new_value, &new_tb);
                if (new_value) PyException_SetContext(new_value, hold_value.release());
                PyErr_Restore(new_type, new_value, new_tb);
                return;
            }
            PyErr_Clear();  // the field's error is what counts
        }
    }
    PyErr_Restore(hold_type.release(), hold_value.release(), hold_tb.release());
}

}  // namespace tessaril
