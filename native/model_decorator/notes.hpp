// Notes on errors of a field's cast, factory or proxy, naming the model and
// the field, and on two construction errors (a multi-field's component keys
// partly missing, a positional argument that is not a dict), for the
// classes that ask for them.
//
// A class asks by holding `__tessaril_notes__ = True` among its class
// attributes (its own or a base's): tessaril.model sets it on the classes it
// makes.  The decorator never installs that name from a class body (a dunder
// static value is skipped), so a class the engine makes alone never asks,
// and its errors propagate untouched.  Only error paths look.
#pragma once

#include "ref.hpp"

namespace tessaril {

enum class NoteSite : unsigned char { cast, factory, proxy };

// With an exception set by the `site` of field `name` of `instance`: adds
// the note where the instance's class asks for it.  The exception stays
// set, whatever happens here.
[[gnu::cold]] void note_field_error(PyObject* instance, PyObject* name, NoteSite site, bool assignment) noexcept;

// With the missing-key error of multi-field `field` set: notes which of its
// component keys the call gave neither in `data` nor in `kwargs` (null: no
// keywords), where some but not all are missing and finding out runs no
// code (exact dicts of exact strs).
[[gnu::cold]] void note_missing_components(PyObject* instance, PyObject* field, PyObject* components, PyObject* data,
                                           PyObject* kwargs) noexcept;

// With the error of a positional argument that is not a dict set: notes
// what it is.
[[gnu::cold]] void note_not_a_dict(PyObject* instance, PyObject* argument) noexcept;

// `result`, having noted the error when it is empty.
inline Ref noted(Ref result, PyObject* instance, PyObject* name, NoteSite site, bool assignment = false) noexcept {
    if (!result) note_field_error(instance, name, site, assignment);
    return result;
}

}  // namespace tessaril
