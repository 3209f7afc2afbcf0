// Interned strings for every attribute, key and text the module uses, made
// once at first load and kept for the life of the process.
#pragma once

#include "ref.hpp"

namespace tessaril {

// Pairs each C++ member with the Python text it stands for, in one list that is expanded several
// ways: once to declare the members of Names and once to create the strings, so the two cannot
// drift apart. The names are usable only after init_names() has succeeded. Where the text is a C++
// keyword or no identifier at all, the member is spelled differently, as default_ for "default"
// and fields_bases for "fields.bases". Spaces at the ends of the msg_ texts are part of the
// message.
#define TS_NAME_LIST(X)                         \
    X(_data, "_data")                           \
    X(_compounds, "_compounds")                 \
    X(cast, "cast")                             \
    X(name, "name")                             \
    X(field, "field")                           \
    X(metadata_defaults, "metadata_defaults")   \
    X(metadata, "metadata")                     \
    X(get, "get")                               \
    X(keys, "keys")                             \
    X(items, "items")                           \
    X(optional, "optional")                     \
    X(default_, "default")                      \
    X(factory, "factory")                       \
    X(flat_fields, "flat_fields")               \
    X(prefix, "prefix")                         \
    X(components, "components")                 \
    X(proxy, "proxy")                           \
    X(dunder, "__")                             \
    X(startswith, "startswith")                 \
    X(endswith, "endswith")                     \
    X(true_, "true")                            \
    X(false_, "false")                          \
    X(self, "self")                             \
    X(other, "other")                           \
    X(cls, "cls")                               \
    X(obj, "obj")                               \
    X(type, "type")                             \
    X(instance, "instance")                     \
    X(objtype, "objtype")                       \
    X(value, "value")                           \
    X(_name, "_name")                           \
    X(_cast, "_cast")                           \
    X(__dict__, "__dict__")                     \
    X(__name__, "__name__")                     \
    X(__doc__, "__doc__")                       \
    X(__annotations__, "__annotations__")       \
    X(__module__, "__module__")                 \
    X(__qualname__, "__qualname__")             \
    X(__slots__, "__slots__")                   \
    X(__class__, "__class__")                   \
    X(__init__, "__init__")                     \
    X(__eq__, "__eq__")                         \
    X(__get__, "__get__")                       \
    X(__set__, "__set__")                       \
    X(json, "json")                             \
    X(weakref, "weakref")                       \
    X(typing, "typing")                         \
    X(Dict, "Dict")                             \
    X(Set, "Set")                               \
    X(WeakKeyDictionary, "WeakKeyDictionary")   \
    X(dumps, "dumps")                           \
    X(raw, "raw")                               \
    X(_fields, "_fields")                       \
    X(_flat_fields, "_flat_fields")             \
    X(Field, "Field")                           \
    X(ProxyField, "ProxyField")                 \
    X(MultiField, "MultiField")                 \
    X(model, "model")                           \
    X(model_fields, "model_fields")             \
    X(model_fields_flat, "model_fields_flat")   \
    X(capture, "capture")                       \
    X(property, "property")                     \
    X(classmethod, "classmethod")               \
    X(staticmethod, "staticmethod")             \
    X(ValueError, "ValueError")                 \
    X(print, "print")                           \
    X(fields_bases, "fields.bases")             \
    X(module_name, "tessaril.model_decorator")  \
    X(ModelClass, "ModelClass")                 \
    X(CompoundProperty, "CompoundProperty")     \
    X(MultiValueProperty, "MultiValueProperty") \
    X(FieldProperty, "FieldProperty")           \
    X(empty, "")                                \
    X(msg_creating, "Error creating model ")    \
    X(msg_reserved, " uses reserved name ")     \
    X(msg_collision, " collision on key ")      \
    X(msg_with_field, " with field ")           \
    X(msg_missing, "Missing key [")             \
    X(msg_to_construct, "] to construct ")      \
    X(msg_unexpected_key, "Unexpected key provided: ") \
    X(msg_parameter_type, "Unexpected parameter type for model construction")

// Plain pointers with no initialisers: the table has to live in static storage, where they start
// as null, because init_names() takes null to mean that a string is still to be made. The table
// owns one reference to each string, so code that passes a member to a call that steals references
// must add one first.
struct Names {
// Uses the member and drops the text, so X(default_, "default") becomes PyObject* default_; in the
// struct. The semicolon belongs in the macro because the list puts no separator between its
// entries.
#define TS_DECLARE(member, text) PyObject* member;
    TS_NAME_LIST(TS_DECLARE)
#undef TS_DECLARE
};

// The table; valid once init_names() has succeeded.
extern Names S;

// Returns false with a Python exception set if a string cannot be made. Strings made before the
// failure are kept, and a later call makes only those still null; after one full success it
// returns true at once. It must be called with the interpreter running and before the first read
// of S.
bool init_names();

}  // namespace tessaril
