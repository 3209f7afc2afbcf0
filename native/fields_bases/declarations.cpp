// The field declarations, natively: module tessaril.fields._bases, whose
// Field, ProxyField and MultiField tessaril.fields.bases re-exports.
//
// They behave as plain classes would: every attribute is an ordinary,
// assignable attribute, instances take other attributes too (they have a
// __dict__) and weak references, the classes can be subclassed, and the
// methods reach attributes through the attribute protocol, so a subclass
// that overrides `metadata` or `fields` is honoured.  Being static types,
// the classes themselves cannot be changed, which is what lets the engine
// read the members of an exact instance directly (declarations.hpp).
#include "declarations.hpp"

#include "module_shell.hpp"
#include "names.hpp"
#include "threads.hpp"
#include "unpack.hpp"

#include <structmember.h>

#include <utility>

namespace tessaril {
namespace {

// One row per string the methods use: the member of T that holds it, then its text. The same list
// declares the members and interns them, so a new row does both. A few members differ from their
// text: components_attr holds "_components", since "components" is the method's name.
#define TS_DECLARATION_NAMES(X)               \
    X(cast, "cast")                           \
    X(name, "name")                           \
    X(metadata, "metadata")                   \
    X(metadata_defaults, "metadata_defaults") \
    X(fields, "fields")                       \
    X(components_attr, "_components")         \
    X(proxy, "proxy")                         \
    X(optional, "optional")                   \
    X(items, "items")                         \
    X(qualname, "__qualname__")               \
    X(type_name, "__name__")                  \
    X(describe, "_describe")                  \
    X(flat_format, "%s_%s")                   \
    X(comma, ", ")                            \
    X(repr_format, "%s(%s)")                  \
    X(item_format, "%s=%r")                   \
    X(cast_format, "cast=%s")                 \
    X(components_format, "components=%r")     \
    X(slotnames, "_slotnames")

// newobj sits outside the list because it is an object taken from copyreg, not a string. T has
// static storage, so newobj starts null, and module_exec relies on that to fetch it once.
struct Strings {
    TS_NAME_MEMBERS(TS_DECLARATION_NAMES)
    PyObject* newobj;
};
Strings T;

// Null until the first module_exec sets it. field_describe recognises the default cast by
// comparing pointers with this object, so later loads must keep using the same one.
PyObject* identity_function;  // _identity, the default cast

int init_strings() { return TS_INTERN_NAMES(T, TS_DECLARATION_NAMES); }

Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// An empty result means an exception is set, from the lookup or from the call. Looking the method
// up on the object is what lets a subclass's override run.
Ref call_method0(PyObject* obj, PyObject* name) {
    Ref method = getattr(obj, name);
    return method ? Ref::steal(PyObject_CallObject(method.get(), nullptr)) : Ref();
}

// Follows Python's `%`: a tuple in `args` is spread over the placeholders, anything else is one
// argument. So "%s=%r" with the pair ("default", 0) gives "default=0", while a tuple meant as a
// single value has to be wrapped in a tuple of one.
Ref format(PyObject* fmt, PyObject* args) { return Ref::steal(PyUnicode_Format(fmt, args)); }

// ------------------------------------------------------------------ Field

PyTypeObject FieldType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// Like FieldType, this holds only its header until init_types fills it. It is defined this early
// because traversal, clearing and exact() need its address.
PyTypeObject ProxyFieldType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MultiFieldType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// An unchecked cast: `o` must be an instance of Field or of a class derived from it, such as the
// two other types here.
FieldObject* as_field(PyObject* o) { return reinterpret_cast<FieldObject*>(o); }

// Shared by all three types, with type checks that also accept subclasses picking the extra
// members. Each owned reference has to be visited, or a cycle such as `f.cast = f` could not be
// collected. `weakrefs` is left out because it is not an owned reference.
int field_traverse(PyObject* self, visitproc visit, void* arg) {
    FieldObject* f = as_field(self);
    Py_VISIT(f->cast);
    Py_VISIT(f->name);
    Py_VISIT(f->metadata);
    Py_VISIT(f->metadata_defaults);
    Py_VISIT(f->dict);
    if (PyObject_TypeCheck(self, &ProxyFieldType)) Py_VISIT(reinterpret_cast<ProxyFieldObject*>(self)->fields);
    if (PyObject_TypeCheck(self, &MultiFieldType)) {
        Py_VISIT(reinterpret_cast<MultiFieldObject*>(self)->components);
        Py_VISIT(reinterpret_cast<MultiFieldObject*>(self)->proxy);
    }
    return 0;
}

// Must release the same members field_traverse visits. Py_CLEAR nulls a member before dropping its
// reference, so code run by that release finds the member unset rather than dangling. Clearing
// twice does no harm, which matters because both the collector and field_dealloc call this.
int field_clear(PyObject* self) {
    FieldObject* f = as_field(self);
    Py_CLEAR(f->cast);
    Py_CLEAR(f->name);
    Py_CLEAR(f->metadata);
    Py_CLEAR(f->metadata_defaults);
    Py_CLEAR(f->dict);
    if (PyObject_TypeCheck(self, &ProxyFieldType)) Py_CLEAR(reinterpret_cast<ProxyFieldObject*>(self)->fields);
    if (PyObject_TypeCheck(self, &MultiFieldType)) {
        Py_CLEAR(reinterpret_cast<MultiFieldObject*>(self)->components);
        Py_CLEAR(reinterpret_cast<MultiFieldObject*>(self)->proxy);
    }
    return 0;
}

// Also the base of subclasses' deallocation, which releases their class.
// A declaration's members may be declarations (`f.cast = other`): a long
// chain is freed through the trashcan.
void field_dealloc(PyObject* self) {
    // Untracking comes first so that a collection started while members are released cannot
    // traverse a half-cleared object. Repeating it is harmless if the trashcan defers the object
    // and calls this function again.
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, field_dealloc)
    if (as_field(self)->weakrefs) PyObject_ClearWeakRefs(self);
    // Weak references are already cleared here, so none of them can reach the object while its
    // members go.
    field_clear(self);
    Py_TYPE(self)->tp_free(self);
    TS_TRASHCAN_END(self)
}

// Returns 0 or -1 with an exception set. For example, cast=5 raises "cast must be callable, not
// 5". If the object's repr itself fails, that exception is the one reported.
int check_callable(const char* what, PyObject* obj) {
    if (PyCallable_Check(obj)) return 0;
    Ref shown = Ref::steal(PyObject_Repr(obj));
    if (shown) PyErr_Format(PyExc_TypeError, "%s must be callable, not %U", what, shown.get());
    return -1;
}

// Splits (args, kwds) into the leading parameters `names` (positional or by
// keyword; the first `required` of them required) and a new dict of the
// other keywords, in call order.  The pointers in `out` live as long as
// `hold` (the caller's dict may be the caller's own and change under us, so
// its items are copied first).  0 or -1.
int bind(const char* function, PyObject* args, PyObject* kwds, const char* const* names, Py_ssize_t n,
         Py_ssize_t required, PyObject** out, Ref& rest, Ref& hold) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", function, n, nargs);
        return -1;
    }
    // A null entry means "not given", which differs from an explicit None: Field(cast=None)
    // reaches the callable check and fails there instead of getting the default. Positional
    // entries are borrowed from `args`.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    rest = Ref::steal(PyDict_New());
    if (!rest) return -1;
    if (kwds) {
        hold = Ref::steal(PyDict_Items(kwds));
        if (!hold) return -1;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(hold.get()); ++k) {
            PyObject* item = PyList_GET_ITEM(hold.get(), k);
            PyObject *key = PyTuple_GET_ITEM(item, 0), *value = PyTuple_GET_ITEM(item, 1);
            Py_ssize_t match = -1;
            for (Py_ssize_t i = 0; i < n && match < 0; ++i)
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) match = i;
            // A keyword that is no parameter becomes metadata. Field(int, default=0) gives out[0]
            // = int and rest = {"default": 0}.
            if (match < 0) {
                if (PyDict_SetItem(rest.get(), key, value) < 0) return -1;
                continue;
            }
            // Already filled by a positional argument, as in Field(int, cast=str).
            if (out[match]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[match]);
                return -1;
            }
            out[match] = value;
        }
    }
    // Checked only after the keywords, since they may supply a required parameter.
    // MultiField(["a"]) has required = 2 and out[1] still null, so the error names 'proxy'.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
            return -1;
        }
    }
    return 0;
}

// What Field.__init__ does with its cast and metadata.
int field_setup(PyObject* self, PyObject* cast, PyObject* metadata) {
    // The caller passes null when no cast was given. module_exec sets identity_function before it
    // publishes the types.
    if (!cast) cast = identity_function;
    // Done before the first assignment, so a bad cast leaves the instance's attributes as they
    // were.
    if (check_callable("cast", cast) < 0) return -1;
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return -1;
    // Assigned through the attribute protocol so a subclass's property or __setattr__ takes part.
    // Running __init__ again therefore also resets metadata_defaults to a new empty dict and name
    // to None.
    if (PyObject_SetAttr(self, T.cast, cast) < 0 || PyObject_SetAttr(self, T.metadata, metadata) < 0 ||
        PyObject_SetAttr(self, T.metadata_defaults, defaults.get()) < 0 || PyObject_SetAttr(self, T.name, Py_None) < 0)
        return -1;
    return 0;
}

// No parameter is required, so Field() is valid and a[0] is then null. The leftover keywords
// become this instance's own metadata dict.
int field_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"cast"};
    PyObject* a[1];
    Ref metadata, hold;
    if (bind("Field", args, kwds, names, 1, 0, a, metadata, hold) < 0) return -1;
    return field_setup(self, a[0], metadata.get());
}

// decl[key]: the declaration's own metadata, then the model's
// (metadata_defaults), then False for "optional"; KeyError otherwise.
//   if key in self.metadata: return self.metadata[key]
//   defaults = self.metadata_defaults ...
// An exact instance's members are what getattr would give.
bool exact(PyObject* self) {
    // Compares the type itself rather than using isinstance, because a subclass may replace a
    // member with a property and must go through getattr.
    PyTypeObject* tp = Py_TYPE(self);
    return tp == &FieldType || tp == &ProxyFieldType || tp == &MultiFieldType;
}

// `member` selects the struct field and `name` the attribute of the same meaning, so the two must
// match. An unset member on an exact instance falls through to getattr, which raises the usual
// AttributeError.
Ref member_or_attr(PyObject* self, PyObject* FieldObject::*member, PyObject* name) {
    if (exact(self))
        if (Ref v = load_member(self, member_offset(as_field(self), member))) return v;
    return getattr(self, name);
}

// With Field(int, default=0), "default" is found in the metadata and gives 0. "optional" is in
// neither mapping and gives False. "other" passes all three steps and raises KeyError.
PyObject* field_subscript(PyObject* self, PyObject* key) {
    Ref metadata = member_or_attr(self, &FieldObject::metadata, T.metadata);
    if (!metadata) return nullptr;
    // Uses the generic protocol because metadata is assignable and need not be a dict. A failing
    // __contains__ or __eq__ is passed on instead of counting as "absent".
    int r = PySequence_Contains(metadata.get(), key);
    if (r < 0) return nullptr;
    if (r) {
        // Read a second time, as the expression above does: the membership test may have run code
        // that replaced the attribute.
        if (!(metadata = member_or_attr(self, &FieldObject::metadata, T.metadata))) return nullptr;
        return PyObject_GetItem(metadata.get(), key);
    }
    Ref defaults = member_or_attr(self, &FieldObject::metadata_defaults, T.metadata_defaults);
    if (!defaults) return nullptr;
    // None stands for "no model defaults" and is skipped rather than searched.
    if (defaults.get() != Py_None) {
        r = PySequence_Contains(defaults.get(), key);
        if (r < 0) return nullptr;
        if (r) return PyObject_GetItem(defaults.get(), key);
    }
    // Compared by equality, not identity, so a key that merely equals "optional" also gets the
    // fallback.
    Ref is_optional = Ref::steal(PyObject_RichCompare(key, T.optional, Py_EQ));
    if (!is_optional) return nullptr;
    r = PyObject_IsTrue(is_optional.get());
    if (r < 0) return nullptr;
    if (r) Py_RETURN_FALSE;
    // Wrapped in a tuple of one so that the KeyError carries the key as its single argument. A
    // bare tuple key such as ("a", "b") would otherwise be spread into two arguments.
    Ref arg = Ref::steal(PyTuple_Pack(1, key));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
    return nullptr;
}

// The parts of the repr: the cast unless it is the identity, then the
// metadata items.  Reads and formats as the expressions
//   if self.cast is not _identity:
//       parts.append("cast=%s" % getattr(self.cast, "__qualname__", repr(self.cast)))
//   parts.extend("%s=%r" % item for item in self.metadata.items())
// do, step by step.
PyObject* field_describe(PyObject* self, PyObject*) {
    // Yields a list of strings for field_repr to join. Field(int, default=0) gives ["cast=int",
    // "default=0"], and Field() gives an empty list.
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    Ref cast = getattr(self, T.cast);
    if (!cast) return nullptr;
    if (cast.get() != identity_function) {
        // The attribute is read twice more, once for the getattr target and once for repr, in the
        // order Python evaluates the expression. A property on a subclass sees the same sequence
        // of reads.
        Ref target = getattr(self, T.cast);
        if (!target) return nullptr;
        Ref again = getattr(self, T.cast);
        if (!again) return nullptr;
        // The repr is computed before __qualname__ is looked up because it is the default argument
        // of getattr. It runs, and may fail, even when the name exists.
        Ref shown = Ref::steal(PyObject_Repr(again.get()));
        if (!shown) return nullptr;
        Ref qualname = getattr(target.get(), T.qualname);
        if (!qualname) {
            // Only a missing __qualname__ leads to the repr. Other errors from the lookup are
            // passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            qualname = shown;
        }
        Ref text = format(T.cast_format, qualname.get());
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    }
    Ref metadata = getattr(self, T.metadata);
    if (!metadata) return nullptr;
    // Called as a method so that metadata can be any object with items(), not just a dict.
    Ref items = call_method0(metadata.get(), T.items);
    if (!items) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref text = format(T.item_format, item.get());
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception is what
    // tells the two apart.
    if (PyErr_Occurred()) return nullptr;
    return parts.release();
}

// Gives text such as "Field(cast=int, default=0)". _describe is looked up on the instance, which
// is how MultiField's version gets in front, and the name is that of the actual class, so a
// subclass shows its own.
PyObject* field_repr(PyObject* self) {
    Ref parts = call_method0(self, T.describe);
    if (!parts) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(T.comma, parts.get()));
    if (!joined) return nullptr;
    Ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), T.type_name);
    if (!type_name) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(2, type_name.get(), joined.get()));
    return args ? format(T.repr_format, args.get()).release() : nullptr;
}

// The values of the slots subclasses declare, as object's own reduce
// collects them: under the names copyreg._slotnames gives (private names
// mangled, __dict__ and __weakref__ left out), an unset slot skipped.
Ref slot_state(PyObject* self) {
    Ref slots = Ref::steal(PyDict_New());
    if (!slots || exact(self)) return slots;                             // the native classes declare none
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // __class__ may be reassigned
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    Ref slotnames = copyreg ? getattr(copyreg.get(), T.slotnames) : Ref();
    Ref reported = slotnames ? Ref::steal(PyObject_CallFunctionObjArgs(slotnames.get(), type.get(), nullptr)) : Ref();
    // An empty Ref from any of the three steps above ends up here with its exception still set.
    if (!reported) return Ref();
    if (reported.get() == Py_None) return slots;
    // A copy: the list copyreg gives is the class's own, and getattr may run code.
    Ref names = Ref::steal(PySequence_List(reported.get()));
    if (!names) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
        Ref value = getattr(self, name.get());
        // A declared slot that holds no value raises AttributeError and is left out of the state.
        // Any other error ends the pickling.
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
            PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(slots.get(), name.get(), value.get()) < 0) return Ref();
    }
    return slots;
}

// Pickling and copying: the class, then every attribute (those of the
// instance's __dict__ included), restored by __setstate__ without running
// __init__ again.  The state is that dict, or, when a subclass's slots hold
// values, the pair (dict, slot values) object's own reduce would make; a
// declaration without slot values keeps the plain dict older pickles have.
PyObject* field_reduce(PyObject* self, PyObject*) {
    Ref state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    // These are the same interned objects the loop compares with, so testing by pointer is enough
    // there.
    PyObject* names[] = {T.cast, T.name, T.metadata, T.metadata_defaults, T.fields, T.components_attr, T.proxy};
    for (PyObject* name : names) {
        // Skips names that are not members of this kind of declaration. If a plain Field has an
        // extra attribute called "proxy", it is picked up from the instance's __dict__ below.
        if ((name == T.fields && !PyObject_TypeCheck(self, &ProxyFieldType)) ||
            ((name == T.components_attr || name == T.proxy) && !PyObject_TypeCheck(self, &MultiFieldType)))
            continue;
        Ref value = getattr(self, name);
        if (!value) {
            // A member that was deleted, or not yet set, is simply left out and stays unset in the
            // restored object.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(state.get(), name, value.get()) < 0) return nullptr;
    }
    // Merged last, so an entry of the instance's __dict__ wins over a member value of the same
    // name. The items go into the new dict, which keeps the state separate from the live __dict__.
    // Without an instance dict there is nothing to add.
    if (Ref dict = load_member(self, offsetof(FieldObject, dict)))
        if (PyDict_Update(state.get(), dict.get()) < 0) return nullptr;
    Ref slots = slot_state(self);
    if (!slots) return nullptr;
    // The pair is built only when some slot has a value. `state` is replaced by the new tuple,
    // which holds its own reference to the dict.
    if (PyDict_GET_SIZE(slots.get()) && !(state = Ref::steal(PyTuple_Pack(2, state.get(), slots.get()))))
        return nullptr;
    // The result is (__newobj__, (class,), state). Rebuilding calls only the class's __new__, so
    // the members are null until __setstate__ assigns them.
    return Py_BuildValue("(O(O)O)", T.newobj, reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
}

// Sets every item of the dict `part` as an attribute: 0 or -1.
int set_attributes(PyObject* self, PyObject* part) {
    Ref items = Ref::steal(PyDict_Items(part));  // a copy: setattr may run code
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // Goes through setattr so that members, slots and extra attributes are all restored by the
        // same call. The first failure stops the loop, with the earlier items already assigned.
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) return -1;
    }
    return 0;
}

// Accepts what field_reduce makes: a dict, or the pair (dict or None, dict
// or None) of object's reduce, the attributes first and then the slots.
// Both parts are checked before either is applied.
PyObject* field_setstate(PyObject* self, PyObject* state) {
    if (PyDict_Check(state)) return set_attributes(self, state) < 0 ? nullptr : Py_NewRef(Py_None);
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        // Holds both parts for the whole restore, since assigning attributes can run other code.
        Ref parts[2] = {Ref::borrow(PyTuple_GET_ITEM(state, 0)), Ref::borrow(PyTuple_GET_ITEM(state, 1))};
        bool valid = true;
        for (const Ref& part : parts) valid = valid && (part.get() == Py_None || PyDict_Check(part.get()));
        // A pair with a wrong part falls through to the TypeError below, which then names the type
        // "tuple".
        if (valid) {
            for (const Ref& part : parts)
                if (part.get() != Py_None && set_attributes(self, part.get()) < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    PyErr_Format(PyExc_TypeError, "declaration state must be a dict or a pair (dict or None, dict or None), not %.200s",
                 Py_TYPE(state)->tp_name);
    return nullptr;
}

PyMethodDef field_methods[] = {
    {"_describe", field_describe, METH_NOARGS, nullptr},
    {"__reduce__", field_reduce, METH_NOARGS, nullptr},
    {"__setstate__", field_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT_EX makes an unset member raise AttributeError instead of reading as None; field_reduce
// depends on that to skip it. Flag 0 leaves the members writable with any object, so readers of
// metadata cannot assume a dict.
PyMemberDef field_members[] = {
    {"cast", T_OBJECT_EX, offsetof(FieldObject, cast), 0, "The callable that turns a raw value into the stored one."},
    {"name", T_OBJECT_EX, offsetof(FieldObject, name), 0, "The attribute name, set by the decorator."},
    {"metadata", T_OBJECT_EX, offsetof(FieldObject, metadata), 0, "The declaration's own keyword metadata."},
    {"metadata_defaults", T_OBJECT_EX, offsetof(FieldObject, metadata_defaults), 0,
     "The model's keyword metadata, set by the decorator."},
    {nullptr, 0, 0, 0, nullptr},
};

// Only reading by key is provided: `decl[key] = value` raises TypeError. With no length function,
// a declaration without metadata is still true in a boolean test.
PyMappingMethods field_mapping = {nullptr, field_subscript, nullptr};

// A static type gets no __dict__ attribute from its dict offset alone, so it is declared here. The
// other two types inherit it.
PyGetSetDef field_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------- ProxyField

int proxy_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // In positional order; only `cast` is required, so field_setup does not get a null cast from
    // here.
    static const char* const names[] = {"cast", "fields"};
    PyObject* a[2];
    Ref metadata, hold;
    if (bind("ProxyField", args, kwds, names, 2, 1, a, metadata, hold) < 0) return -1;
    if (field_setup(self, a[0], metadata.get()) < 0) return -1;
    // dict(fields or {})
    PyObject* source = a[1];
    // An omitted `fields` counts as false without a call on the null pointer. None and an empty
    // dict take the same route to a new dict.
    int truth = source ? PyObject_IsTrue(source) : 0;
    if (truth < 0) return -1;
    // Calling dict() accepts a mapping or an iterable of pairs and makes a copy, so later changes
    // to the caller's dict do not reach the declaration.
    Ref fields =
        truth ? Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), source, nullptr))
              : Ref::steal(PyDict_New());
    if (!fields) return -1;
    return PyObject_SetAttr(self, T.fields, fields.get());
}

// flat_fields(prefix): {"<prefix>_<key>": declaration for key, declaration
// in self.fields.items()}
PyObject* proxy_flat_fields(PyObject* self, PyObject* args, PyObject* kwds) {
    // The prefix may be any object, as it is only formatted with %s.
    static const char* keywords[] = {"prefix", nullptr};
    PyObject* prefix;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:flat_fields", const_cast<char**>(keywords), &prefix))
        return nullptr;
    Ref fields = getattr(self, T.fields);
    if (!fields) return nullptr;
    Ref items = call_method0(fields.get(), T.items);
    if (!items) return nullptr;
    Ref flat = Ref::steal(PyDict_New());
    Ref it = flat ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, decl;
        // Each item must unpack into two values, because `fields` can be replaced by any object
        // with an items() method.
        if (unpack_pair(item.get(), key, decl) < 0) return nullptr;
        // With prefix "price" and a sub-field "amount", the key is "price_amount". The declaration
        // is stored as it is, not copied. Two keys that format alike, such as 1 and "1", leave
        // only the later one.
        Ref pair = Ref::steal(PyTuple_Pack(2, prefix, key.get()));
        Ref flat_key = pair ? format(T.flat_format, pair.get()) : Ref();
        if (!flat_key || PyDict_SetItem(flat.get(), flat_key.get(), decl.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return flat.release();
}

// The function takes a third argument for keywords, unlike PyCFunction, so it is cast by way of a
// plain function pointer. METH_KEYWORDS makes the interpreter call it with all three and must stay
// with it.
PyMethodDef proxy_methods[] = {
    {"flat_fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(proxy_flat_fields)),
     METH_VARARGS | METH_KEYWORDS,
     "flat_fields(prefix)\n--\n\nThe sub-fields keyed by their prefixed (flattened) names."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef proxy_members[] = {
    {"fields", T_OBJECT_EX, offsetof(ProxyFieldObject, fields), 0, "The sub-fields, by name."},
    {nullptr, 0, 0, 0, nullptr},
};

// ------------------------------------------------------------- MultiField

int multi_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // In positional order: the first two are required and `cast` comes last, so a[0] and a[1] are
    // not null after bind.
    static const char* const names[] = {"components", "proxy", "cast"};
    PyObject* a[3];
    Ref metadata, hold;
    if (bind("MultiField", args, kwds, names, 3, 2, a, metadata, hold) < 0) return -1;
    // The cast is checked and stored before the proxy is checked. When both are wrong, the error
    // is about the cast.
    if (field_setup(self, a[2], metadata.get()) < 0 || check_callable("proxy", a[1]) < 0) return -1;
    // Fixes the keys as a tuple, so a one-shot iterable is consumed just once and a list changed
    // later has no effect. ["amount", "currency"] becomes ("amount", "currency").
    Ref components = Ref::steal(PySequence_Tuple(a[0]));
    if (!components || PyObject_SetAttr(self, T.components_attr, components.get()) < 0) return -1;
    return PyObject_SetAttr(self, T.proxy, a[1]);
}

PyObject* multi_components(PyObject* self, PyObject*) { return PyObject_GetAttr(self, T.components_attr); }

PyObject* multi_describe(PyObject* self, PyObject*) {
    Ref components = getattr(self, T.components_attr);
    if (!components) return nullptr;
    // The components are a tuple themselves, so they need this outer tuple to count as one value.
    // Otherwise ("a", "b") would supply two arguments to the single %r.
    Ref one = Ref::steal(PyTuple_Pack(1, components.get()));
    Ref first = one ? format(T.components_format, one.get()) : Ref();
    if (!first) return nullptr;
    // Calls the base version directly, much as super() would. A lookup of _describe on the
    // instance would come back to this function.
    Ref rest = Ref::steal(field_describe(self, nullptr));
    if (!rest || PyList_Insert(rest.get(), 0, first.get()) < 0) return nullptr;
    return rest.release();
}

// Being in the derived type, this _describe hides Field's. The inherited field_repr finds it by
// attribute lookup, so MultiField needs no repr of its own.
PyMethodDef multi_methods[] = {
    {"components", multi_components, METH_NOARGS, "components()\n--\n\nThe component keys, in order."},
    {"_describe", multi_describe, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef multi_members[] = {
    {"_components", T_OBJECT_EX, offsetof(MultiFieldObject, components), 0, nullptr},
    {"proxy", T_OBJECT_EX, offsetof(MultiFieldObject, proxy), 0,
     "proxy(data, value): the multi-field's compound value."},
    {nullptr, 0, 0, 0, nullptr},
};

// ------------------------------------------------------------------ module

PyObject* identity(PyObject*, PyObject* value) { return Py_NewRef(value); }

PyMethodDef module_methods[] = {
    {"_identity", identity, METH_O, "_identity(value)\n--\n\nThe default cast: the value itself."},
    {nullptr, nullptr, 0, nullptr},
};

// The text up to "--" is read by Python as the signature and removed from __doc__. That works only
// while the name in front of the parenthesis matches the last part of the type's tp_name. The same
// holds for the two docs below.
const char field_doc[] =
    "Field(cast=_identity, **metadata)\n--\n\n"
    "A basic field.\n\n"
    "``Field(cast=int, default=0)``, ``Field(cast=str, optional=True)``,\n"
    "``Field(factory=list)``.  Every keyword argument other than ``cast`` is\n"
    "kept in the declaration's own ``metadata`` dict; the keys the decorator\n"
    "understands are ``default`` (a raw value, cast at every construction),\n"
    "``factory`` (a callable of no arguments whose result is cast) and\n"
    "``optional`` (a field that may be left out; it then reads as ``None``).\n\n"
    "``decl[key]`` looks in the declaration's own metadata first, then in the\n"
    "model's keyword metadata (``metadata_defaults``, set by the decorator),\n"
    "and for ``\"optional\"`` falls back to ``False``; any other missing key\n"
    "raises :class:`KeyError`.";

const char proxy_doc[] =
    "ProxyField(cast, fields=None, **metadata)\n--\n\n"
    "A compound field.\n\n"
    "``cast`` takes the raw input and returns ``(compound, stored)``: the\n"
    "compound value is what the attribute reads, the stored value is what the\n"
    "instance's value dictionary (``raw``/``dumps``) keeps.\n\n"
    "``fields`` optionally names the sub-fields the compound value is made\n"
    "of, as a dict of sub-field name to declaration; :meth:`flat_fields`\n"
    "reports them under ``<attribute name>_<sub-field name>``.";

const char multi_doc[] =
    "MultiField(components, proxy, cast=_identity, **metadata)\n--\n\n"
    "A multi-field over several stored keys.\n\n"
    "``components`` is the sequence of keys of the value dictionary that the\n"
    "field stands for.  ``proxy(data, value)`` receives the instance's value\n"
    "dictionary itself and either the list of component values (when all of\n"
    "them were given) or the cast of a value given under the field's own\n"
    "name; it returns the compound value the attribute reads, and may write\n"
    "the component values into ``data``.";

// Static because the capsule made in module_exec carries its address, which has to stay valid as
// long as the capsule can be used.
DeclarationsApi api;

// Sets what the three types share. Anything special to one type must be added between this call
// and its PyType_Ready, which works out the inherited slots.
void fill_type(PyTypeObject& t, const char* name, Py_ssize_t size, const char* doc, initproc init) {
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = doc;
    t.tp_dealloc = field_dealloc;
    t.tp_traverse = field_traverse;
    t.tp_clear = field_clear;
    t.tp_init = init;
    t.tp_new = PyType_GenericNew;
    // The dict and weak reference offsets are taken from FieldObject for all three types, so the
    // larger structs must keep those members at the same place.
    t.tp_dictoffset = offsetof(FieldObject, dict);
    t.tp_weaklistoffset = offsetof(FieldObject, weakrefs);
}

int init_types() {
    // The types are static and shared by all loads of the module. Filling them again would
    // overwrite types that already have instances and subclasses.
    static bool done = false;
    if (done) return 0;
    // Comes before the types are readied, since their methods work through the names in T.
    if (init_strings() < 0) return -1;
    fill_type(FieldType, "tessaril.fields.bases.Field", sizeof(FieldObject), field_doc, field_init);
    FieldType.tp_repr = field_repr;
    FieldType.tp_as_mapping = &field_mapping;
    FieldType.tp_methods = field_methods;
    FieldType.tp_members = field_members;
    FieldType.tp_getset = field_getset;
    // Field must be ready before the two derived types, which take their repr, subscripting,
    // __dict__ and pickling methods from it.
    if (PyType_Ready(&FieldType) < 0) return -1;
    fill_type(ProxyFieldType, "tessaril.fields.bases.ProxyField", sizeof(ProxyFieldObject), proxy_doc, proxy_init);
    ProxyFieldType.tp_base = &FieldType;
    ProxyFieldType.tp_methods = proxy_methods;
    ProxyFieldType.tp_members = proxy_members;
    if (PyType_Ready(&ProxyFieldType) < 0) return -1;
    fill_type(MultiFieldType, "tessaril.fields.bases.MultiField", sizeof(MultiFieldObject), multi_doc, multi_init);
    MultiFieldType.tp_base = &FieldType;
    MultiFieldType.tp_methods = multi_methods;
    MultiFieldType.tp_members = multi_members;
    if (PyType_Ready(&MultiFieldType) < 0) return -1;
    // Publishes the version and the struct sizes next to the type pointers, so the layout of this
    // build can be compared with another module's.
    api = DeclarationsApi{DECLARATIONS_API_VERSION, sizeof(FieldObject), sizeof(ProxyFieldObject),
                          sizeof(MultiFieldObject), &FieldType,          &ProxyFieldType,
                          &MultiFieldType};
    // Set last, so a setup that stopped part way does not count as done.
    done = true;
    return 0;
}

int module_exec(PyObject* module) {
    if (init_types() < 0) return -1;
    // Fetched once and kept in a static, which owns the reference. Later module objects reuse it.
    if (!T.newobj) {
        Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
        if (!copyreg || !(T.newobj = PyObject_GetAttrString(copyreg.get(), "__newobj__"))) return -1;
    }
    // Each new module object comes with its own _identity function. The first one is kept for
    // good, so declarations made under an earlier load still compare equal to the default cast.
    if (!identity_function) {
        identity_function = PyObject_GetAttrString(module, "_identity");
        if (!identity_function) return -1;
    }
    // The module's own _identity is the default cast of every load.
    if (PyObject_SetAttrString(module, "_identity", identity_function) < 0) return -1;
    std::pair<const char*, PyTypeObject*> types[] = {
        {"Field", &FieldType}, {"ProxyField", &ProxyFieldType}, {"MultiField", &MultiFieldType}};
    for (const auto& entry : types)
        if (PyModule_AddObject(module, entry.first, Py_NewRef(reinterpret_cast<PyObject*>(entry.second))) < 0) {
            // PyModule_AddObject takes over the reference only on success, so the one made for the
            // call is dropped here on failure.
            Py_DECREF(reinterpret_cast<PyObject*>(entry.second));
            return -1;
        }
    // The capsule has no destructor because `api` is static and needs no freeing. As on the types
    // above, ownership passes to the module only once it has been added, hence the release after
    // the check.
    Ref capsule = Ref::steal(PyCapsule_New(&api, TS_DECLARATIONS_CAPSULE, nullptr));
    if (!capsule || PyModule_AddObject(module, "_C_API", capsule.get()) < 0) return -1;
    (void)capsule.release();
    return 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return new_module_in_main_interpreter(spec, "tessaril.fields._bases");
}

// The create step makes the module object and the exec step then fills it, once per module object.
PyModuleDef_Slot module_slots[] = {TS_MODULE_SLOTS(module_create, module_exec)};

// The state size is 0 because nothing is stored per module: the types, strings and default cast
// live in process-wide statics.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_bases",
    "Native field declarations; import them from tessaril.fields.bases.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessaril

// Returns the definition, not a module, which tells the import system to run the slots itself. The
// loader finds the function by its exact name, PyInit_ plus "_bases", so it needs C linkage and
// default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__bases(void) {
    return PyModuleDef_Init(&tessaril::module_def);
}
