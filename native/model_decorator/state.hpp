// The process-wide state of the extension, all of it, made by one call of
// init_state() on the first load:
//
//   S          interned strings: attribute and key names, qualified names,
//              message pieces; never released.
//   constants  immutable objects made once (the empty tuple of bases, the
//              keyword-name tuple of `flat_fields(prefix=...)`).
//   generic    the interpreter's generic slot functions, read off a probe
//              class by type_slots.cpp, which its native slots fall back to.
//
// The native types (context, function, tables, field state, dispatch) and
// the load-time probes of the interpreter are readied by the module's exec
// (module.cpp), which makes this state first.  None of it changes after
// init_state() succeeds, and none of it belongs to
// one interpreter: the module refuses to load anywhere but in the main
// interpreter (module.cpp), so every object here lives as long as the
// process.  What is per load (the module's namespace, the builtins bound at
// load) lives in the Context object of that load (function.hpp).
#pragma once

#include "names.hpp"
#include "ref.hpp"

namespace tessaril {

#define TS_NAME_LIST(X)                                                             \
    X(_data, "_data")                                                               \
    X(_compounds, "_compounds")                                                     \
    X(cast, "cast")                                                                 \
    X(name, "name")                                                                 \
    X(field, "field")                                                               \
    X(metadata_defaults, "metadata_defaults")                                       \
    X(metadata, "metadata")                                                         \
    X(get, "get")                                                                   \
    X(keys, "keys")                                                                 \
    X(items, "items")                                                               \
    X(optional, "optional")                                                         \
    X(default_, "default")                                                          \
    X(factory, "factory")                                                           \
    X(flat_fields, "flat_fields")                                                   \
    X(prefix, "prefix")                                                             \
    X(components, "components")                                                     \
    X(proxy, "proxy")                                                               \
    X(dunder, "__")                                                                 \
    X(startswith, "startswith")                                                     \
    X(endswith, "endswith")                                                         \
    X(true_, "true")                                                                \
    X(false_, "false")                                                              \
    X(self, "self")                                                                 \
    X(other, "other")                                                               \
    X(cls, "cls")                                                                   \
    X(type, "type")                                                                 \
    X(instance, "instance")                                                         \
    X(objtype, "objtype")                                                           \
    X(value, "value")                                                               \
    X(_cast, "_cast")                                                               \
    X(__dict__, "__dict__")                                                         \
    X(__name__, "__name__")                                                         \
    X(__doc__, "__doc__")                                                           \
    X(__annotations__, "__annotations__")                                           \
    X(__module__, "__module__")                                                     \
    X(__qualname__, "__qualname__")                                                 \
    X(__slots__, "__slots__")                                                       \
    X(__class__, "__class__")                                                       \
    X(__init__, "__init__")                                                         \
    X(__eq__, "__eq__")                                                             \
    X(__get__, "__get__")                                                           \
    X(__set__, "__set__")                                                           \
    X(json, "json")                                                                 \
    X(weakref, "weakref")                                                           \
    X(typing, "typing")                                                             \
    X(Dict, "Dict")                                                                 \
    X(Set, "Set")                                                                   \
    X(WeakKeyDictionary, "WeakKeyDictionary")                                       \
    X(dumps, "dumps")                                                               \
    X(raw, "raw")                                                                   \
    X(_fields, "_fields")                                                           \
    X(_flat_fields, "_flat_fields")                                                 \
    X(Field, "Field")                                                               \
    X(ProxyField, "ProxyField")                                                     \
    X(MultiField, "MultiField")                                                     \
    X(model, "model")                                                               \
    X(model_fields, "model_fields")                                                 \
    X(model_fields_flat, "model_fields_flat")                                       \
    X(capture, "capture")                                                           \
    X(property, "property")                                                         \
    X(classmethod, "classmethod")                                                   \
    X(staticmethod, "staticmethod")                                                 \
    X(ValueError, "ValueError")                                                     \
    X(print, "print")                                                               \
    X(fields_bases, "fields.bases")                                                 \
    X(module_name, "tessaril.model_decorator")                                      \
    X(ModelClass, "ModelClass")                                                     \
    X(CompoundProperty, "CompoundProperty")                                         \
    X(MultiValueProperty, "MultiValueProperty")                                     \
    X(FieldProperty, "FieldProperty")                                               \
    X(empty, "")                                                                    \
    X(_C_API, "_C_API")                                                             \
    X(__tessaril_notes__, "__tessaril_notes__")                                     \
    X(add_note, "add_note")                                                         \
    X(__notes__, "__notes__")                                                       \
    X(msg_creating, "Error creating model ")                                        \
    X(msg_reserved, " uses reserved name ")                                         \
    X(msg_collision, " collision on key ")                                          \
    X(msg_with_field, " with field ")                                               \
    X(msg_missing, "Missing key [")                                                 \
    X(msg_to_construct, "] to construct ")                                          \
    X(msg_unexpected_key, "Unexpected key provided: ")                              \
    X(msg_parameter_type, "Unexpected parameter type for model construction")       \
    X(qn_model_class, "model.<locals>.ModelClass")                                  \
    X(qn_model_init, "model.<locals>.ModelClass.__init__")                          \
    X(qn_model_eq, "model.<locals>.ModelClass.__eq__")                              \
    X(qn_capture, "model.<locals>.capture")                                         \
    X(qn_optional_cast, "model.<locals>.make_optional_cast.<locals>._cast")         \
    X(qn_field_property, "model.<locals>.field_property.<locals>.FieldProperty")    \
    X(qn_field_get, "model.<locals>.field_property.<locals>.FieldProperty.__get__") \
    X(qn_field_set, "model.<locals>.field_property.<locals>.FieldProperty.__set__") \
    X(qn_compound, "model.<locals>.CompoundProperty")                               \
    X(qn_compound_init, "model.<locals>.CompoundProperty.__init__")                 \
    X(qn_compound_get, "model.<locals>.CompoundProperty.__get__")                   \
    X(qn_compound_set, "model.<locals>.CompoundProperty.__set__")                   \
    X(qn_multi, "model.<locals>.MultiValueProperty")                                \
    X(qn_multi_init, "model.<locals>.MultiValueProperty.__init__")                  \
    X(qn_multi_get, "model.<locals>.MultiValueProperty.__get__")                    \
    X(qn_multi_set, "model.<locals>.MultiValueProperty.__set__")

struct Names {
    TS_NAME_MEMBERS(TS_NAME_LIST)
};

// The interned strings; valid once init_state() has succeeded.
extern Names S;

struct Constants {
    PyObject* empty_tuple;     // the bases of every class the module makes
    PyObject* prefix_kwnames;  // ("prefix",), for flat_fields(prefix=name)
    PyObject* no_keywords;     // an empty dict, never changed: `name in kwargs` without keywords
};

extern Constants consts;

// The interpreter's generic slot functions (the ones `type()` installs for
// a dunder that is not a slot wrapper).
struct GenericSlots {
    descrgetfunc descr_get;
    descrsetfunc descr_set;
    initproc init;
    richcmpfunc richcompare;
};

extern GenericSlots generic;

// Makes the names and constants above, once per process: 0, or -1 with an
// exception set (a later load tries again).
[[nodiscard]] int init_state();

}  // namespace tessaril
