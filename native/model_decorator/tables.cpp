// The Tables type and its fixed arrays.
#include "tables.hpp"
#include "internal_type.hpp"

#include "casts.hpp"
#include "declaration_access.hpp"

#include <cstring>

namespace tessaril {

// ---------------------------------------------------------------- names

// The hash an exact str caches, computing it natively the first time.
static inline Py_hash_t str_hash(PyObject* s) {
    // A cached hash of -1 means not yet computed, since Python never gives -1 as a real hash. For
    // an exact str, PyObject_Hash then runs no Python code.
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// Same characters; the lengths, kinds and data of two ready exact strs.
static inline bool same_text(PyObject* a, PyObject* b) {
#ifdef TS_UNICODE_MAY_BE_UNREADY
    // An unready str has no final kind or data to compare, so it counts as different.
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b)) return false;
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    unsigned kind = PyUnicode_KIND(a);
    // A ready str is stored in the narrowest kind that fits its characters, so equal texts have
    // equal kinds and a differing kind settles the matter without reading the data.
    if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    const unsigned char* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
    const unsigned char* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
    // The kind is the width of a character in bytes. Five characters of kind 2 make 10 bytes: one
    // 8-byte step, then two single bytes in the loop below.
    size_t bytes = static_cast<size_t>(n) * kind, i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t wa, wb;
        // Copying into a local word avoids reading through a misaligned or wrongly typed pointer.
        std::memcpy(&wa, pa + i, 8);
        std::memcpy(&wb, pb + i, 8);
        if (wa != wb) return false;
    }
    for (; i < bytes; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}

Py_ssize_t NameIndex::find(PyObject* key) const noexcept {
    // Before reserve() and after free() there is no table, and no name is found.
    if (!slots_) return ABSENT;
    Py_hash_t hash = str_hash(key);
    // Linear probing that wraps round through the mask. It ends only because reserve() leaves
    // empty slots, so no more names may be added than were reserved.
    for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.name) return ABSENT;
        // Identity settles the common case of the same str object; otherwise the stored hash
        // filters out nearly all other names before any text is compared.
        if (s.name == key || (s.hash == hash && same_text(s.name, key))) return s.index;
    }
}

int NameIndex::reserve(Py_ssize_t n) noexcept {
    // The size is a power of two above twice `n`, so that the mask works and the table stays under
    // half full. Three names need 7 and get 8 slots; four need 9 and get 16.
    size_t size = 8;
    while (size < 2 * static_cast<size_t>(n) + 1) size *= 2;
    // Zeroed memory matters: a null name is what marks a slot as empty.
    slots_ = static_cast<Slot*>(PyMem_Calloc(size, sizeof(Slot)));
    if (!slots_) {
        PyErr_NoMemory();
        return -1;
    }
    mask_ = size - 1;
    return 0;
}

// Needs a successful reserve() first: it neither grows the table nor looks for a duplicate.
void NameIndex::add(PyObject* name, Py_ssize_t index) noexcept {
    Py_hash_t hash = str_hash(name);
    size_t i = static_cast<size_t>(hash) & mask_;
    while (slots_[i].name) i = (i + 1) & mask_;
    // The index owns a reference to each name, released in free(). The hash is kept so that find()
    // can reject a slot without touching its str.
    slots_[i] = Slot{Py_NewRef(name), hash, index};
}

int NameIndex::traverse(visitproc visit, void* arg) const {
    for (size_t i = 0; slots_ && i <= mask_; ++i) Py_VISIT(slots_[i].name);
    return 0;
}

void NameIndex::free() noexcept {
    for (size_t i = 0; slots_ && i <= mask_; ++i) Py_CLEAR(slots_[i].name);
    PyMem_Free(slots_);
    // With the pointer null, find(), traverse() and a second free() all see an empty index,
    // whatever mask_ still holds.
    slots_ = nullptr;
}

// --------------------------------------------------------------- tables

static int tables_traverse(PyObject* self, visitproc visit, void* arg) {
    // A collection may come while the tables are still being filled. Py_VISIT skips null members,
    // and the counts cover only the entries already stored.
    Tables* t = as_tables(self);
    Py_VISIT(reinterpret_cast<PyObject*>(t->ctx));
    Py_VISIT(t->cls);
    Py_VISIT(t->metadata);
    Py_VISIT(t->fields);
    Py_VISIT(t->flat_fields);
    Py_VISIT(t->compounds);
    Py_VISIT(t->multi_fields);
    Py_VISIT(t->basic);
    Py_VISIT(t->casts);
    Py_VISIT(t->field_names);
    Py_VISIT(t->multi_field_components);
    Py_VISIT(t->proxies);
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        Py_VISIT(t->basic_entries[i].name);
        Py_VISIT(t->basic_entries[i].decl);
        Py_VISIT(t->basic_entries[i].cast);
        Py_VISIT(t->basic_entries[i].inner);
        Py_VISIT(t->basic_entries[i].metadata);
    }
    for (CompoundEntry* e = t->compound_entries; e && e < t->compound_entries + t->n_compound; ++e) {
        Py_VISIT(e->name);
        Py_VISIT(e->decl);
        Py_VISIT(e->metadata);
    }
    for (CompoundEntry* e = t->multi_entries; e && e < t->multi_entries + t->n_multi; ++e) {
        Py_VISIT(e->name);
        Py_VISIT(e->decl);
        Py_VISIT(e->components);
        Py_VISIT(e->metadata);
    }
    return t->name_index.traverse(visit, arg);
}

static void tables_dealloc(PyObject* self) {
    // Untracked first, so that the collector cannot traverse the object while its members are
    // being cleared.
    PyObject_GC_UnTrack(self);
    TS_TRASHCAN_BEGIN(self, tables_dealloc)
    Tables* t = as_tables(self);
    Py_CLEAR(t->ctx);
    Py_CLEAR(t->cls);
    Py_CLEAR(t->metadata);
    Py_CLEAR(t->fields);
    Py_CLEAR(t->flat_fields);
    Py_CLEAR(t->compounds);
    Py_CLEAR(t->multi_fields);
    Py_CLEAR(t->basic);
    Py_CLEAR(t->casts);
    Py_CLEAR(t->field_names);
    Py_CLEAR(t->multi_field_components);
    Py_CLEAR(t->proxies);
    // The entries hold references of their own, apart from those of the dicts, so they are
    // released before the arrays are freed.
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        Py_CLEAR(t->basic_entries[i].name);
        Py_CLEAR(t->basic_entries[i].decl);
        Py_CLEAR(t->basic_entries[i].cast);
        Py_CLEAR(t->basic_entries[i].inner);
        Py_CLEAR(t->basic_entries[i].metadata);
    }
    for (Py_ssize_t i = 0; i < t->n_compound; ++i) {
        Py_CLEAR(t->compound_entries[i].name);
        Py_CLEAR(t->compound_entries[i].decl);
        Py_CLEAR(t->compound_entries[i].metadata);
    }
    for (Py_ssize_t i = 0; i < t->n_multi; ++i) {
        Py_CLEAR(t->multi_entries[i].name);
        Py_CLEAR(t->multi_entries[i].decl);
        Py_CLEAR(t->multi_entries[i].components);
        Py_CLEAR(t->multi_entries[i].metadata);
    }
    PyMem_Free(t->basic_entries);
    PyMem_Free(t->compound_entries);
    PyMem_Free(t->multi_entries);
    t->name_index.free();
    // The caches were built by placement new in new_tables, so they are destroyed by hand.
    t->data_slot.~SlotCache();
    t->compounds_slot.~SlotCache();
    PyObject_GC_Del(self);
    TS_TRASHCAN_END(self)
}

// Unusable until init_tables_type has run, which must come before the first new_tables.
PyTypeObject TablesType = {PyVarObject_HEAD_INIT(nullptr, 0)};

Ref new_tables(Context* ctx, PyObject* cls, PyObject* metadata) {
    Tables* t = PyObject_GC_New(Tables, &TablesType);
    if (!t) return Ref();
    t->ctx = reinterpret_cast<Context*>(Py_NewRef(reinterpret_cast<PyObject*>(ctx)));
    t->cls = Py_NewRef(cls);
    t->metadata = Py_NewRef(metadata);
    // PyObject_GC_New leaves the members uninitialised, so each one is set before the object is
    // tracked: traversal and deallocation read them all.
    t->fields = t->flat_fields = t->compounds = t->multi_fields = t->basic = t->casts = nullptr;
    // These three stay null here. The first two must be filled before seal_tables, which reads
    // both.
    t->field_names = t->multi_field_components = t->proxies = nullptr;
    t->n_basic = t->n_compound = t->n_multi = 0;
    t->basic_entries = nullptr;
    t->compound_entries = t->multi_entries = nullptr;
    t->names_exact = false;
    new (&t->name_index) NameIndex();
    new (&t->data_slot) SlotCache();
    new (&t->compounds_slot) SlotCache();
    PyObject_GC_Track(t);
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(t));
    // If a dict cannot be made, dropping `owner` runs tables_dealloc, which releases the dicts
    // made so far.
    for (PyObject** slot : {&t->fields, &t->flat_fields, &t->compounds, &t->multi_fields, &t->basic, &t->casts})
        if (!(*slot = PyDict_New())) return Ref();
    return owner;
}

template <typename Entry>
static Entry* allocate(Py_ssize_t n) {
    // One spare element keeps the request above zero even for an empty table.
    auto* p = static_cast<Entry*>(PyMem_Calloc(static_cast<size_t>(n) + 1, sizeof(Entry)));
    if (!p) PyErr_NoMemory();
    return p;
}

// The tables are private to the decoration and nothing has run since they
// were filled, so PyDict_Next walks them unchanged.
int seal_tables(Tables* t) {
    Py_ssize_t nb = PyDict_GET_SIZE(t->basic), nc = PyDict_GET_SIZE(t->compounds),
               nm = PyDict_GET_SIZE(t->multi_fields);
    // On any failure from here on, what was built stays in `t` with matching counts, and
    // tables_dealloc releases it.
    if (!(t->basic_entries = allocate<BasicEntry>(nb)) || !(t->compound_entries = allocate<CompoundEntry>(nc)) ||
        !(t->multi_entries = allocate<CompoundEntry>(nm)))
        return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // The bound on the count keeps the writes within the array, which was sized before the walk.
    while (t->n_basic < nb && PyDict_Next(t->basic, &pos, &k, &v)) {
        Ref name = Ref::borrow(k), decl = Ref::borrow(v), cast;
        int r = dict_get(t->casts, name.get(), cast);
        if (r <= 0) {
            // 0 means the field has no cast, which becomes a KeyError; a negative result already
            // has its exception set.
            if (r == 0) raise_key_error(name.get());
            return -1;
        }
        PyObject* wrapped = optional_cast_inner(cast.get());
        // `inner` gets a reference of its own below, even when it is the same object as `cast`,
        // because tables_dealloc clears both.
        PyObject* inner = wrapped ? wrapped : cast.get();
        Ref metadata = native_member(t->ctx, decl.get(), &FieldObject::metadata);
        t->basic_entries[t->n_basic++] =
            BasicEntry{name.release(),    decl.release(),     cast.release(),
                       Py_NewRef(inner),  metadata.release(), static_cast<unsigned char>(kind_of_cast(inner)),
                       wrapped != nullptr};
#ifdef TS_DICT_DIRECT
        BasicEntry& added = t->basic_entries[t->n_basic - 1];
        added.key = dict_table::StrKey{added.name, -1, false};  // never found, until names_exact
        added.hint = 0;
#endif
    }
    pos = 0;
    while (t->n_compound < nc && PyDict_Next(t->compounds, &pos, &k, &v)) {
        Ref metadata = native_member(t->ctx, v, &FieldObject::metadata);
        t->compound_entries[t->n_compound++] = CompoundEntry{Py_NewRef(k), Py_NewRef(v), nullptr, metadata.release()};
    }
    pos = 0;
    while (t->n_multi < nm && PyDict_Next(t->multi_fields, &pos, &k, &v)) {
        Ref name = Ref::borrow(k), decl = Ref::borrow(v), components;
        int r = dict_get(t->multi_field_components, name.get(), components);
        if (r <= 0) {
            if (r == 0) raise_key_error(name.get());
            return -1;
        }
        if (!PyTuple_Check(components.get())) {
            PyErr_SetString(PyExc_TypeError, "multi-field components must be a tuple");
            return -1;
        }
        Ref metadata = native_member(t->ctx, decl.get(), &FieldObject::metadata);
        t->multi_entries[t->n_multi++] =
            CompoundEntry{name.release(), decl.release(), components.release(), metadata.release()};
    }

    // The metadata dicts kept are read on every construction that reaches
    // a fallback rule, and rarely change: where only a watcher can vouch
    // for them unchanged, ours watches them.
    for (Py_ssize_t i = 0; i < t->n_basic; ++i)
        if (t->basic_entries[i].metadata) watch_dict(t->basic_entries[i].metadata);
    for (Py_ssize_t i = 0; i < t->n_compound; ++i)
        if (t->compound_entries[i].metadata) watch_dict(t->compound_entries[i].metadata);
    for (Py_ssize_t i = 0; i < t->n_multi; ++i)
        if (t->multi_entries[i].metadata) watch_dict(t->multi_entries[i].metadata);

    // The name index, when no member of field_names can run code in a
    // comparison.  Listing a set runs no code.
    Ref members = Ref::steal(PySequence_List(t->field_names));
    if (!members) return -1;
    Py_ssize_t n = PyList_GET_SIZE(members.get());
    // A str subclass could bring its own comparison. Returning 0 here is success without an index:
    // the arrays are complete and names_exact stays false.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(members.get(), i))) return 0;
    for (Py_ssize_t i = 0; i < t->n_basic; ++i)
        if (!PyUnicode_CheckExact(t->basic_entries[i].name)) return 0;
    // An upper bound, as a basic field that is also in field_names counts twice. Five members and
    // two basic fields reserve 7, which gives 16 slots.
    if (t->name_index.reserve(n + t->n_basic) < 0) return -1;
    // Basic fields go in first so that they keep their array index. With basic fields a and b and
    // members a, b and c, a gets 0, b gets 1, and the loop below adds only c, as OTHER.
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) t->name_index.add(t->basic_entries[i].name, i);
#ifdef TS_DICT_DIRECT
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) t->basic_entries[i].key = lookup_key(t->basic_entries[i].name);
#endif
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(members.get(), i);
        if (t->name_index.find(name) == NameIndex::ABSENT) t->name_index.add(name, NameIndex::OTHER);
    }
    // Set last, once the index is complete.
    t->names_exact = true;
    return 0;
}

int init_tables_type() {
    return ready_internal_type(TablesType, "tessaril.model_decorator.tables", sizeof(Tables), tables_dealloc,
                               tables_traverse);
}

}  // namespace tessaril
