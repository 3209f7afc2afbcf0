// The native field declarations (module tessaril.fields._bases), as the
// engine sees them.
//
// Field, ProxyField and MultiField are static types, so nothing can change
// their attributes or methods: for an instance whose type is exactly one of
// them, reading `cast` or `metadata` is reading the member, and the engine
// may do that directly.  Instances of subclasses (which may override any of
// it) take the general attribute protocol.  The module hands the engine its
// types through a capsule; both are built from this header, and the engine
// checks the version and sizes before it trusts the layout.
#pragma once

#include "ref.hpp"

#include <cstddef>

namespace tessaril {

struct FieldObject {
    PyObject_HEAD PyObject* cast;
    PyObject* name;
    PyObject* metadata;
    PyObject* metadata_defaults;
    PyObject* dict;
    PyObject* weakrefs;
};

struct ProxyFieldObject {
    FieldObject base;
    PyObject* fields;
};

struct MultiFieldObject {
    FieldObject base;
    PyObject* components;
    PyObject* proxy;
};

#define TS_DECLARATIONS_CAPSULE "tessaril.fields._bases._C_API"
#define TS_DECLARATIONS_MODULE "tessaril.fields._bases"

struct DeclarationsApi {
    unsigned version;
    size_t field_size, proxy_size, multi_size;
    PyTypeObject* field;
    PyTypeObject* proxy;
    PyTypeObject* multi;
};

constexpr unsigned DECLARATIONS_API_VERSION = 1;

}  // namespace tessaril
