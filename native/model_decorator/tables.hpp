// The tables of one decoration.
//
// One call of `model` builds one Tables object.  The functions and accessor
// classes made for the generated class hold it (as their closure), so the
// tables live exactly as long as something of that class does.  Besides the
// dicts and sets the decorator fills, it keeps what construction walks as
// fixed arrays, made once the decoration's tables are complete: nothing
// construction runs (casts, proxies, hostile keys) can change those.
#pragma once

#include "function.hpp"
#include "storage.hpp"

#include <cstdint>

namespace tessaril {

// Field names (all exact str) to small indexes, looked up by content with
// no Python code run: an exact str key compared with exact str names can
// only be compared natively.
class NameIndex {
public:
    static constexpr Py_ssize_t ABSENT = -2;  // not one of the names
    static constexpr Py_ssize_t OTHER = -1;   // a name that has no index
    // The index of `key` (an exact str), OTHER, or ABSENT.
    Py_ssize_t find(PyObject* key) const noexcept;
    // Sized for `n` names; 0 or -1 (MemoryError).
    [[nodiscard]] int reserve(Py_ssize_t n) noexcept;
    // Adds `name` (an exact str, not yet present) under `index`.
    void add(PyObject* name, Py_ssize_t index) noexcept;
    int traverse(visitproc visit, void* arg) const;
    void free() noexcept;

private:
    struct Slot {
        PyObject* name;
        Py_hash_t hash;
        Py_ssize_t index;
    };
    Slot* slots_ = nullptr;
    size_t mask_ = 0;
};

// Which fallback rule an exact native declaration's metadata gave, while
// that dict is unchanged: filled by a construction that found the
// declaration holding the metadata the tables kept, and used only while it
// still does and the dict's mark (dicts.hpp: its tag, or our watcher's
// count of changes) is the one noted.  Holds no object: the value is looked
// up again, at the entry where it was found.  Empty where nothing vouches
// for the dict (free-threaded builds, a split table, no watcher id).
struct RuleCache {
    // OPTIONAL_TRUE: "optional" holds True itself, whose truth runs nothing.
    enum Rule : unsigned char { DEFAULT, FACTORY, OPTIONAL, MISSING, OPTIONAL_TRUE };
    uint64_t version = 0;  // the dict's mark; 0: empty
    Rule rule = MISSING;
    Py_ssize_t hint = 0;  // where the rule's key sits in the metadata dict
};

// One basic field: name, declaration, and the cast from the `casts` table;
// when that is our optional cast, `inner` is the cast it wraps (and
// `optional` is set), else `inner` is the cast itself.
struct BasicEntry {
    PyObject* name;
    PyObject* decl;
    PyObject* cast;
    PyObject* inner;
    PyObject* metadata;        // see CompoundEntry
    unsigned char inner_kind;  // a CastKind
    bool optional;
    mutable RuleCache rules;
#ifdef TS_DICT_DIRECT
    dict_table::StrKey key;  // the name, for str_lookup (hash -1 unless names_exact)
    Py_ssize_t hint;         // where the name was last found in a positional dict
#endif
};

// One compound field, or one multi-field with its component tuple.
// `metadata` is the metadata an exact native declaration held when the
// tables were sealed (else null), kept so that construction can use it
// without taking a reference for as long as the declaration still holds it.
struct CompoundEntry {
    PyObject* name;
    PyObject* decl;
    PyObject* components;  // multi-fields only
    PyObject* metadata;
    mutable RuleCache rules;
};

struct Tables {
    PyObject_HEAD Context* ctx;
    PyObject* cls;       // the decorated class
    PyObject* metadata;  // the model's keyword metadata
    PyObject* fields;
    PyObject* flat_fields;
    PyObject* compounds;
    PyObject* multi_fields;
    PyObject* basic;
    PyObject* casts;
    PyObject* field_names;             // set
    PyObject* multi_field_components;  // name -> tuple of component keys
    PyObject* proxies;
    // What construction walks, in table order (see seal_tables).
    Py_ssize_t n_basic, n_compound, n_multi;
    BasicEntry* basic_entries;
    CompoundEntry* compound_entries;
    CompoundEntry* multi_entries;
    // When every member of field_names is an exact str: all of them, the
    // basic fields under their index in basic_entries, the others under -1.
    bool names_exact;
    NameIndex name_index;
    SlotCache data_slot;
    SlotCache compounds_slot;
};

extern PyTypeObject TablesType;

inline Tables* as_tables(PyObject* o) { return reinterpret_cast<Tables*>(o); }

// A new Tables with the classification dicts empty and everything else unset.
Ref new_tables(Context* ctx, PyObject* cls, PyObject* metadata);

// Makes the fixed arrays and the name index from the complete tables: 0 or -1.
[[nodiscard]] int seal_tables(Tables* t);

[[nodiscard]] int init_tables_type();

}  // namespace tessaril
