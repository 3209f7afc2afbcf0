// Model instances: the generated `__init__`.
//
// Construction keeps the caller's dict as the value dictionary and rewrites
// it in place, in three passes over the decoration's tables (compound
// fields, multi-fields, basic fields), each field taking the first rule that
// applies: keyword, positional dict, default, factory, optional, or the
// missing-key error.  The order of every read and call is part of the
// behaviour (casts, proxies, dict subclasses and keys with their own
// __hash__/__eq__ may observe it), so the code follows it step by step.
//
// Shortcuts, none of which changes what runs or in which order.  When the
// positional dict is exact and it and the field names hold exact strs only,
// one walk of the dict checks its keys against our own name index (the
// check the general path makes at that moment).  A basic field's value is
// then read on the dict's own table, starting where the field was last
// found (dicts.hpp): one lookup of a str among strs, made when the field's
// turn comes, answers both `name in data` and `data[name]`.  Where the
// dict's version tag can vouch for it (dicts.hpp, dict_mark: 3.7-3.13 with
// the GIL, a combined table), the walk also notes each value, and the basic
// pass uses a noted value only while the tag proves the dict still as the
// walk saw it, or changed only by the pass's own stores: any other change,
// by whatever ran in between, ends that, and every later step reads again.
#include "casts.hpp"
#include "declaration_access.hpp"
#include "engine.hpp"
#include "notes.hpp"
#include "rules.hpp"

#include <alloca.h>

namespace tessaril {

// What the walk of the positional dict noted, and the mark that proves it
// still holds (see the top of this file); no values where no tag vouches.
struct Walk {
    PyObject** values = nullptr;    // per basic field: its value in the dict, or null when absent
    PyObject** keys = nullptr;      // per basic field found: the dict's own key object, or null
    Py_ssize_t* entries = nullptr;  // per basic field found, with `keys`: its entry (3.12, 3.13)
    uint64_t expected = 0;          // the dict's mark while `values` describe it; 0: they may not
    uint64_t last = 0;              // the newest tag the interpreter gave out, when known
};

// The state of one construction.
struct Build {
    Tables* t;
    PyObject* self;       // the instance
    PyObject* data;       // the value dictionary
    PyObject* compounds;  // the compound dictionary
    PyObject* kwargs;     // the call's own keyword dict, or null when empty
    bool kwargs_exact;    // every keyword is an exact str
    Walk walk;
    // Instead of `kwargs`, where every keyword names a distinct basic field
    // of a model of basic fields only: each field's keyword value (or null),
    // held by the caller for the whole call (see init_vector).
    PyObject* const* kw_fields = nullptr;
    // Set by a pass whose field's cast, factory or proxy raised: construct()
    // notes the error (notes.hpp), off the passes' own paths.
    mutable PyObject* failed_field = nullptr;
    mutable NoteSite failed_site = NoteSite::cast;
};

// Where a field name or component is not an exact str, its own __hash__ and
// __eq__ run in every lookup, so construction makes each lookup the steps
// name: `name in kwargs` even without keywords (in an empty dict), and the
// table lookups casts[name] and multi_field_components[name].  With exact
// strs none of these can run code, and they are left out.
static inline bool faithful(const Build& b) { return !b.t->names_exact; }

static inline PyObject* keywords(const Build& b) {
    return b.kwargs ? b.kwargs : faithful(b) ? consts.no_keywords : nullptr;
}

// The error paths of a field's own callables: what failed, for the note; -1.
[[gnu::cold, gnu::noinline]] static int field_failed(const Build& b, PyObject* name, NoteSite site) {
    b.failed_field = name;
    b.failed_site = site;
    return -1;
}

// What the fallback rules call when the field's factory raised.
static inline auto factory_failed(const Build& b, PyObject* name) {
    return [&b, name] { return field_failed(b, name, NoteSite::factory); };
}

static void unexpected_keys(Tables* t, PyObject* keys) {
    Ref msg = join_formatted({S.msg_unexpected_key, keys});
    if (msg) raise_value_error(t->ctx, msg.get());
}

// `name in kwargs` then `kwargs.pop(name)`: 1 with `raw` set, 0, or -1.
static int pop_keyword(const Build& b, PyObject* name, Ref& raw) {
    PyObject* kwargs = keywords(b);
    if (!kwargs) return 0;
    int r = PyDict_Contains(kwargs, name);
    if (r <= 0) return r;
    raw = dict_pop(kwargs, name);
    return raw ? 1 : -1;
}

// What a walk of the positional dict found out about its keys: all of them
// are field names (the general key check is not needed), some are not
// (it decides, and raises), or the walk could not read them (the next walk,
// or the general check, decides).  Walks raise nothing.
enum class KeyWalk { all_names, other_keys, unread };

// The shortcut's walk (see the top of this file): all_names when every key
// of the exact dict `data` is an exact str among the field names, with
// `walk->values` (if given) holding each basic field's value or null and
// `walk->expected` the tag they hold for; unread when the general key check
// must run.
static KeyWalk scan_keys(Tables* t, PyObject* data, Walk* walk) {
    if (!t->names_exact || !PyDict_CheckExact(data)) return KeyWalk::unread;
    PyObject** found = walk ? walk->values : nullptr;
    if (found)
        for (Py_ssize_t i = 0; i < t->n_basic; ++i) found[i] = nullptr;
    int all_known = 1;
    uint64_t before = dict_mark(data);
    TS_BEGIN_CRITICAL_SECTION(data);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        Py_ssize_t i = PyUnicode_CheckExact(k) ? t->name_index.find(k) : NameIndex::ABSENT;
        if (i == NameIndex::ABSENT) {
            all_known = 0;
            break;
        }
        TS_ASSERT(i < t->n_basic);
        if (found && i >= 0) found[i] = v;
    }
    TS_END_CRITICAL_SECTION();
    if (walk && all_known && before && dict_mark(data) == before) walk->expected = before;
    return all_known ? KeyWalk::all_names : KeyWalk::unread;
}

#ifdef TS_DICT_DIRECT
// The walk on the dict's own table (dicts.hpp), for a model of basic fields
// only: each field looked up by its cached hash and hint, which also notes
// the dict's own key object; all keys are field names exactly when every
// key was found: all_names (the walk then holds), other_keys when not all
// keys were found, unread when the table is not one str_lookup reads
// (scan_keys decides).  Loads and comparisons only.  The
// values and keys are noted only where the walk has room for them (its tag
// then vouches for them); the hints it leaves serve the basic pass anyway.
template <bool Note>
static KeyWalk walk_direct(Tables* t, PyObject* data, Walk* walk) {
    if (!t->names_exact || !PyDict_CheckExact(data)) return KeyWalk::unread;
    const dict_table::Head* table = dict_table::str_table(data);  // the same for the whole walk
    if (!table) return KeyWalk::unread;
    uint64_t before = Note ? dict_mark(data) : 0;
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        BasicEntry& e = t->basic_entries[i];
        Found how;
        PyObject* key = nullptr;
        PyObject* v = str_lookup_in(table, e.key, e.hint, how, &key);
        if (how == Found::unknown) return KeyWalk::unread;
        TS_ASSERT(lookup_is_right(data, e.name, v, how));
        if (Note) {
            walk->values[i] = v;
            walk->keys[i] = key;
#ifdef TS_DICT_VERSION_COUNTER
            walk->entries[i] = e.hint;  // where the lookup found it
#endif
        }
        found += v != nullptr;
    }
    if (found != PyDict_GET_SIZE(data)) return KeyWalk::other_keys;
    if (before && dict_mark(data) == before) walk->expected = before;
    return KeyWalk::all_names;
}
#endif

// Every key of the positional dict must be a field name or component:
// set(data.keys()) - field_names must be empty.  0 or -1.
static int check_keys(Tables* t, PyObject* data) {
    Ref keys_method = getattr(data, S.keys);
    if (!keys_method) return -1;
    Ref keys = call0(keys_method.get());
    if (!keys) return -1;
    Ref key_set = Ref::steal(PySet_New(keys.get()));
    if (!key_set) return -1;
    Ref unknown = Ref::steal(PyNumber_Subtract(key_set.get(), t->field_names));
    if (!unknown) return -1;
    int r = PyObject_IsTrue(unknown.get());
    if (r <= 0) return r;
    unexpected_keys(t, unknown.get());
    return -1;
}

// Stores a compound field's cast result: both forms, compound first.
static int store_pair(const Build& b, PyObject* name, PyObject* result) {
    Ref compound, stored;
    if (unpack2(result, compound, stored) < 0) {
        return field_failed(b, name, NoteSite::cast);  // the cast's result is at fault
    }
    if (PyDict_SetItem(b.compounds, name, compound.get()) < 0) return -1;
    return set_item(b.data, name, stored.get());
}

static int compound_pass(const Build& b) {
    Tables* t = b.t;
    for (const CompoundEntry* e = t->compound_entries; e < t->compound_entries + t->n_compound; ++e) {
        PyObject *name = e->name, *field = e->decl;
        Ref cast, raw;
        auto read_cast = [&] { return (cast = decl_cast(t->ctx, field)) ? 0 : -1; };
        PyObject* kwargs = keywords(b);
        int r = kwargs ? PyDict_Contains(kwargs, name) : 0;
        if (r < 0) return -1;
        if (r) {
            if (read_cast() < 0 || !(raw = dict_pop(kwargs, name))) return -1;
        } else {
            Ref got = call_get(b.data, name);
            if (!got) return -1;
            if (got.get() != Py_None) {
                if (read_cast() < 0 || !(raw = get_item(b.data, name))) return -1;
            } else {
                r = fallback_value(t, name, field, e->metadata, &e->rules, raw, read_cast, true,
                                   factory_failed(b, name));
                if (r < 0) return -1;
                if (r == 0) {
                    if (PyDict_SetItem(b.compounds, name, Py_None) < 0) return -1;
                    continue;
                }
            }
        }
        Ref result = apply_cast(cast.get(), raw.get());
        if (!result) return field_failed(b, name, NoteSite::cast);
        raw = Ref();  // the cast's argument goes before the stores
        if (store_pair(b, name, result.get()) < 0) return -1;
    }
    return 0;
}

// All component keys present in `mapping` (stops at the first absent one):
// 1, 0 or -1.
static int all_in(PyObject* mapping, PyObject* components) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(components); ++i) {
        int r = contains(mapping, PyTuple_GET_ITEM(components, i));
        if (r <= 0) return r;
    }
    return 1;
}

// [source[key] for key in components], popping them when `pop` is set.
static Ref component_values(PyObject* source, PyObject* components, bool pop) {
    Py_ssize_t n = PyTuple_GET_SIZE(components);
    Ref values = Ref::steal(PyList_New(n));
    if (!values) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(components, i);
        Ref item = pop ? dict_pop(source, key) : get_item(source, key);
        if (!item) return Ref();
        PyList_SET_ITEM(values.get(), i, item.release());
    }
    return values;
}

static int multi_pass(const Build& b) {
    Tables* t = b.t;
    for (const CompoundEntry* e = t->multi_entries; e < t->multi_entries + t->n_multi; ++e) {
        PyObject *name = e->name, *field = e->decl, *components = e->components;
        Ref live_components;
        if (faithful(b)) {
            if (!(live_components = table_get(t->multi_field_components, name))) return -1;
            if (!PyTuple_Check(live_components.get())) {
                PyErr_SetString(PyExc_TypeError, "multi-field components must be a tuple");
                return -1;
            }
            components = live_components.get();
        }
        PyObject* kwargs = keywords(b);
        Ref proxy, cast, raw, value;
        auto read_proxy = [&] { return (proxy = decl_proxy(t->ctx, field)) ? 0 : -1; };
        auto read_callables = [&] { return read_proxy() < 0 || !(cast = decl_cast(t->ctx, field)) ? -1 : 0; };
        int r = PyTuple_GET_SIZE(components) == 0 ? 1 : kwargs ? all_in(kwargs, components) : 0;
        if (r < 0) return -1;
        if (r) {
            if (read_proxy() < 0 || !(value = component_values(kwargs, components, true))) return -1;
        } else if ((r = kwargs ? PyDict_Contains(kwargs, name) : 0)) {
            if (r < 0 || read_callables() < 0 || !(raw = dict_pop(kwargs, name))) return -1;
        } else if ((r = all_in(b.data, components))) {
            if (r < 0 || read_proxy() < 0 || !(value = component_values(b.data, components, false))) return -1;
        } else {
            Ref got = call_get(b.data, name);
            if (!got) return -1;
            if (got.get() != Py_None) {
                if (read_callables() < 0 || !(raw = get_item(b.data, name))) return -1;
            } else {
                r = fallback_value(t, name, field, e->metadata, &e->rules, raw, read_callables, true,
                                   factory_failed(b, name));
                if (r < 0) {
                    // A missing key names the multi-field; the note, its keys.
                    if (!b.failed_field && PyErr_ExceptionMatches(PyExc_ValueError))
                        note_missing_components(b.self, name, components, b.data, kwargs);
                    return -1;
                }
                if (r == 0) {
                    if (PyDict_SetItem(b.compounds, name, Py_None) < 0) return -1;
                    continue;
                }
            }
        }
        if (!value && !(value = apply_cast(cast.get(), raw.get()))) return field_failed(b, name, NoteSite::cast);
        raw = Ref();  // the cast's argument goes before the proxy runs
        Ref compound = call2(proxy.get(), b.data, value.get());
        if (!compound) return field_failed(b, name, NoteSite::proxy);
        if (PyDict_SetItem(b.compounds, name, compound.get()) < 0) return -1;
    }
    return 0;
}

// What casting `value` for this field involves (the optional cast taken
// apart: None passes unchanged).
static inline CastRun entry_run(const BasicEntry& e, PyObject* value) {
    if (e.optional && value == Py_None) return CastRun::identity;
    return cast_run(static_cast<CastKind>(e.inner_kind), value);
}

// casts[name](value) for this field.
static inline Ref entry_cast(const BasicEntry& e, PyObject* value, CastRun run) {
    switch (run) {
        case CastRun::identity:
            return Ref::borrow(value);
        case CastRun::native:
            return builtin_cast(static_cast<CastKind>(e.inner_kind), value);
        case CastRun::call:
            break;
    }
    if (e.optional) return apply_cast(e.cast, value);  // a wrapper cleared by the GC raises
    Ref result = call1(e.cast, value);
    planted_swallow(result, value);
    return result;
}

// `name in data` then `data[name]`: 1 with `raw` set, 0 when absent, -1.
static int positional_value(PyObject* data, PyObject* name, Ref& raw) {
    if (PyDict_CheckExact(data) && PyUnicode_CheckExact(name) && keys_are_exact_str(data)) {
        // Both lookups compare strs only, so one lookup answers both while
        // the dict stays as it was.  (Free-threaded builds: one lookup is one
        // of the orders in which the two could meet other threads' changes.)
        uint64_t before = dict_mark(data);
        int r = dict_get(data, name, raw);
        if (r > 0 && dict_mark(data) != before) {
            raw = get_item(data, name);
            return raw ? 1 : -1;
        }
        return r;
    }
    int r = contains(data, name);
    if (r <= 0) return r;
    raw = get_item(data, name);
    return raw ? 1 : -1;
}

// positional_value for a basic field: on the dict's own table when it is
// one str_lookup reads (one lookup of a str among strs answers both steps,
// and is made now, not remembered), starting at the entry where the field
// was last found (and leaving there the entry where it was found); 2
// instead of 1 when the value was read so (the store of the same object
// back would then change nothing and run nothing).
static inline int positional_basic(PyObject* data, BasicEntry& e, Ref& raw) {
#ifdef TS_DICT_DIRECT
    if (PyDict_CheckExact(data)) {
        Found how;
        PyObject* v = str_lookup(data, e.key, e.hint, how);
        TS_ASSERT(lookup_is_right(data, e.name, v, how));
        if (how != Found::unknown) {
            raw = Ref::borrow(v);
            return v ? 2 : 0;
        }
    }
#endif
    return positional_value(data, e.name, raw);
}

// The entry of the dict's own table where positional_basic found the field.
static inline Py_ssize_t found_at(const BasicEntry& e) {
#ifdef TS_DICT_DIRECT
    return e.hint;
#else
    (void)e;
    return -1;
#endif
}

// data[name] = value for a field read from entry `at` of the dict's own
// table: in that entry, where the dict's own store would change that entry
// alone (dicts.hpp, store_in_entry).  0 or -1.
TS_ALWAYS_INLINE static inline int store_read(PyObject* data, const BasicEntry& e, Py_ssize_t at, PyObject* value) {
#ifdef TS_DICT_WATCHERS
    if (store_in_entry(data, at, e.key, value)) return 0;
#else
    (void)at;
#endif
    return set_item(data, e.name, value);
}

// data[name] = value for a basic field whose value did not come from the
// dict's own table: added to the table where it has room for a key it does
// not hold (dicts.hpp, insert_in_table), else by the dict's own store.
TS_ALWAYS_INLINE static inline int store_other(PyObject* data, const BasicEntry& e, PyObject* value) {
#if defined(TS_DICT_WATCHERS) || defined(TS_DICT_VERSION_COUNTER)
    if (PyDict_CheckExact(data) && insert_in_table(data, e.key, value)) return 0;
#endif
    return set_item(data, e.name, value);
}

// data[name] = value for basic field `i`, while the walk holds.  Storing
// the object the walk noted changes nothing and is left out; any other store
// changes the dict, and its new tag is the next one given out exactly when
// nothing but this store changed any dict since the tag `walk.last`: the
// walk then holds on.  When the dict has changed since the walk, the store
// is the general one and the walk ends.  0 or -1.
TS_ALWAYS_INLINE static inline int store_walked(PyObject* data, const BasicEntry& e, PyObject* value, Py_ssize_t i,
                                                Walk& walk) {
    PyObject* name = e.name;
    if (dict_mark_again(data) != walk.expected) {
        walk.expected = 0;
        return set_item(data, name, value);
    }
    if (value == walk.values[i]) return 0;
    // The dict's own key object (still its own: the dict is unchanged), when
    // the walk noted it, is found at once; the key the dict keeps is the
    // same either way.
    PyObject* own_key = walk.keys ? walk.keys[i] : nullptr;
    uint64_t next = next_dict_version(walk.last);
#ifdef TS_DICT_VERSION_COUNTER
    // In the entry the walk found it in, or (absent from the walk) in the
    // table's next entry, with the next tag, where it can be.
    bool stored =
        own_key ? store_in_entry(data, walk.entries[i], e.key, value, own_key) : insert_in_table(data, e.key, value);
#else
    constexpr bool stored = false;
#endif
    if (!stored && PyDict_SetItem(data, own_key ? own_key : name, value) < 0) return -1;
    uint64_t now = dict_mark_again(data);
    walk.expected = walk.last = next && now == next ? now : 0;
    return 0;
}

// Whether the walk's values still describe the dict, as far as the pass
// knows (never where no tag vouches for them: the code is left out there).
static inline bool holds(const Walk& walk) { return walk_by_tag && walk.expected; }

static inline int basic_pass(Build& b) {
    Tables* t = b.t;
    PyObject* data = b.data;
    // The walk (see the top of this file), the pass's own copy: nothing
    // the pass calls can reach it, so it stays in registers across calls.
    Walk walk = b.walk;
    // Neither changes during the pass (the keyword dict is the call's own).
    const bool with_keywords = keywords(b) != nullptr || b.kw_fields, live_casts = faithful(b);
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) {
        BasicEntry& e = t->basic_entries[i];
        Ref raw, live_cast;
        // The value was read from the dict, whose key is then no new one (the
        // walk's own stores aside, only 3.12 and 3.13 would look for room).
#ifdef TS_DICT_VERSION_COUNTER
        bool in_dict = false;
#else
        constexpr bool in_dict = false;
#endif
        if (live_casts && !(live_cast = table_get(t->casts, e.name))) return -1;
        if (with_keywords) {
            if (b.kw_fields) {
                // What popping it from the keyword dict would give; that
                // dict, never seen by anything else, would hold no other key.
                if (PyObject* v = b.kw_fields[i]) raw = Ref::borrow(v);
            } else {
                int r = pop_keyword(b, e.name, raw);
                if (r < 0) return -1;
                if (r && holds(walk)) walk.last = newest_dict_version(b.kwargs);  // the pop gave it the newest tag
            }
        }
        if (holds(walk) && dict_mark_again(data) == walk.expected) {
            PyObject* current = walk.values[i];  // the walk's value, while it holds
            if (!raw && current) {
                CastRun run = entry_run(e, current);
                if (run == CastRun::identity) continue;  // the entry stays as it is
                raw = Ref::borrow(current);
                Ref value = live_cast ? apply_cast(live_cast.get(), current) : entry_cast(e, current, run);
                if (!value) return field_failed(b, e.name, NoteSite::cast);
                // The cast's argument goes before the store, as in `d[k] =
                // cast(v)`; the walk's value is then compared only while the
                // dict's tag proves that the dict still holds it.
                raw = Ref();
                if (store_walked(data, e, value.get(), i, walk) < 0) return -1;
                continue;
            }
        } else {
            walk.expected = 0;
            if (!raw) {
                int r = positional_basic(data, e, raw);
                if (r < 0) return -1;
#ifdef TS_DICT_VERSION_COUNTER
                in_dict = r > 0;
#endif
                // Read just now from the dict's own str table, and a cast
                // that hands it back runs nothing: the entry stays as it is,
                // as storing the same object into it would leave it.
                // (Where tags vouch, the walk's own values take this way.)
                if (!walk_by_tag && r == 2 && !live_casts) {
                    CastRun run = entry_run(e, raw.get());
                    if (run == CastRun::identity) continue;
                    Py_ssize_t at = found_at(e);  // a construction within the cast moves the model's hint
                    Ref value = entry_cast(e, raw.get(), run);
                    if (!value) return field_failed(b, e.name, NoteSite::cast);
                    raw = Ref();  // the cast's argument goes before the store, as in `d[k] = cast(v)`
                    if (store_read(data, e, at, value.get()) < 0) return -1;
                    continue;
                }
            }
        }
        if (!raw) {
            int r = fallback_value(
                t, e.name, e.decl, e.metadata, &e.rules, raw, [] { return 0; }, false, factory_failed(b, e.name));
            if (r < 0) return -1;
            if (r == 0) continue;
        }
        Ref value =
            live_cast ? apply_cast(live_cast.get(), raw.get()) : entry_cast(e, raw.get(), entry_run(e, raw.get()));
        if (!value) return field_failed(b, e.name, NoteSite::cast);
        raw = Ref();  // as above
        if (holds(walk)) {
            if (store_walked(data, e, value.get(), i, walk) < 0) return -1;
        } else if ((in_dict ? set_item(data, e.name, value.get()) : store_other(data, e, value.get())) < 0) {
            return -1;
        }
    }
    return 0;
}

static PyObject* construct(Tables* t, PyObject* self, PyObject* const* rest, Py_ssize_t nrest, PyObject* kwargs,
                           bool kwargs_exact, PyObject* const* kw_fields = nullptr) {
    Ref data = nrest ? Ref::borrow(rest[0]) : Ref::steal(PyDict_New());
    if (!data || set_storage(self, S._data, data.get(), &t->data_slot) < 0) return nullptr;
    Ref compounds = Ref::steal(PyDict_New());
    if (!compounds || set_storage(self, S._compounds, compounds.get(), &t->compounds_slot) < 0) return nullptr;
    if (!PyDict_Check(data.get())) {
        raise_value_error(t->ctx, S.msg_parameter_type);
        note_not_a_dict(self, data.get());
        return nullptr;
    }
    Build b{t, self, data.get(), compounds.get(), kwargs, kwargs_exact, Walk{}};
    b.kw_fields = kw_fields;

    // The walk feeds the basic pass only when no other pass runs before it;
    // its values live on the stack, sized to the model (construction may
    // recurse through casts, so the frame stays small).  Free-threaded
    // builds keep no walk (see TS_DICT_VERSIONS); the key check still holds:
    // it is the check a serial run would have made at that moment.
    bool basic_only = t->n_compound == 0 && t->n_multi == 0;
    if (walk_by_tag && basic_only && t->n_basic <= 64) {
        b.walk.values = static_cast<PyObject**>(alloca(sizeof(PyObject*) * 2 * (t->n_basic + 1)));
        // The compound dictionary was the last dict made or changed.
        b.walk.last = newest_dict_version(b.compounds);
    }
    KeyWalk walked = KeyWalk::unread;
#ifdef TS_DICT_DIRECT
    if (basic_only) {
        if (b.walk.values) {
            b.walk.keys = b.walk.values + t->n_basic + 1;
#ifdef TS_DICT_VERSION_COUNTER
            b.walk.entries = static_cast<Py_ssize_t*>(alloca(sizeof(Py_ssize_t) * (t->n_basic + 1)));
#endif
            walked = walk_direct<true>(t, b.data, &b.walk);
        } else {
            walked = walk_direct<false>(t, b.data, &b.walk);
        }
        if (walked == KeyWalk::unread) b.walk.keys = nullptr;
    }
#endif
    if (walked == KeyWalk::unread) walked = scan_keys(t, b.data, b.walk.values ? &b.walk : nullptr);
    if (walked != KeyWalk::all_names) {
        b.walk.expected = 0;
        if (check_keys(t, b.data) < 0) return nullptr;
    }
    // (A pass with no field to take is not entered at all.)
    if ((t->n_compound && compound_pass(b) < 0) || (t->n_multi && multi_pass(b) < 0) || basic_pass(b) < 0) {
        if (b.failed_field) note_field_error(self, b.failed_field, b.failed_site, false);
        return nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Ref keys_method = getattr(kwargs, S.keys);
        if (!keys_method) return nullptr;
        Ref keys = call0(keys_method.get());
        if (keys) unexpected_keys(t, keys.get());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Binds `self` (first positional, or the keyword when there is none) and
// runs the construction with `kwargs`, a keyword dict private to the call.
static PyObject* init_with_kwargs(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs,
                                  bool kwargs_exact) {
    PyObject* closure = closure_of(reinterpret_cast<PyObject*>(f));
    if (!closure) return nullptr;
    PyObject* self = nullptr;
    Ref self_ref;
    if (kwargs) {
        int r = PyDict_Contains(kwargs, S.self);
        if (r < 0) return nullptr;
        if (r) {
            if (nargs) {
                raise_multiple_values(reinterpret_cast<PyObject*>(f), S.self);
                return nullptr;
            }
            if (!(self_ref = dict_pop(kwargs, S.self))) return nullptr;
            self = self_ref.get();
        }
    }
    if (nargs) {
        self = args[0];
        ++args;
        --nargs;
    } else if (!self) {
        raise_positional_count(reinterpret_cast<PyObject*>(f), "at least", 1, 0);
        return nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    return construct(as_tables(closure), self, args, nargs, kwargs, kwargs_exact);
}

// Called with the caller's keyword dict (tp_init, tp_call): checked and
// copied before anything can run.
static PyObject* init_dict(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwds) {
    Ref kwargs;
    bool exact = true;
    if (kwds && PyDict_GET_SIZE(kwds)) {
        // The copy is made first: a C caller's dict may be shared with
        // other threads, and the copy is what the call then works on.
        if (!(kwargs = Ref::steal(PyDict_Copy(kwds)))) return nullptr;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwargs.get(), &pos, &k, &v)) {
            if (!PyUnicode_Check(k)) {
                // What the interpreter says when it unpacks `**` for a call.
#ifdef TS_BARE_KEYWORDS_MESSAGE
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
#else
                raise_keywords_not_strings(reinterpret_cast<PyObject*>(f));
#endif
                return nullptr;
            }
            exact = exact && PyUnicode_CheckExact(k);
        }
        if (!exact) {
            // Keys with a hash of their own are hashed into the call's new
            // dict, as binding `**kwargs` hashes them (and as the vectorcall
            // entry above does): the copy is walked, the new dict filled.
            Ref items = Ref::steal(PyDict_Items(kwargs.get()));
            Ref fresh = Ref::steal(PyDict_New());
            if (!items || !fresh) return nullptr;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject* item = PyList_GET_ITEM(items.get(), i);
                if (PyDict_SetItem(fresh.get(), PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0)
                    return nullptr;
            }
            kwargs = std::move(fresh);
        }
    }
    return init_with_kwargs(f, args, nargs, kwargs.get(), exact);
}

// The keyword values of a call by field, for a model of basic fields only
// whose names are exact strs, when `self` comes first among the positional
// arguments and every keyword is an exact str naming a distinct basic field
// (none named "self"): the basic pass then takes each field's value where
// it would have popped it from the call's keyword dict, and no keyword is
// left over.  Nothing but that pass would read the dict, and its lookups
// of exact strs among exact strs run nothing.  True when `by_field` (room
// for every basic field) is filled.
static bool keywords_by_field(Tables* t, PyObject* kwnames, PyObject* const* values, Py_ssize_t nkw,
                              PyObject** by_field) {
    if (!t->names_exact || t->n_compound || t->n_multi || nkw > t->n_basic) return false;
    if (t->name_index.find(S.self) != NameIndex::ABSENT) return false;
    for (Py_ssize_t i = 0; i < t->n_basic; ++i) by_field[i] = nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        Py_ssize_t field = PyUnicode_CheckExact(key) ? t->name_index.find(key) : NameIndex::ABSENT;
        if (field < 0 || by_field[field]) return false;
        by_field[field] = values[i];
    }
    return true;
}

// The construction with keywords by field, when they can be had (see
// keywords_by_field): true with `result` set; false when the general
// binding must run.  Out of line: its frame is sized to the model.
[[gnu::noinline]] static bool construct_by_field(PyObject* f, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames, Py_ssize_t nkw, PyObject*& result) {
    PyObject* closure = closure_of(f);
    if (!closure) {
        result = nullptr;
        return true;
    }
    Tables* t = as_tables(closure);
    if (t->n_basic > 64) return false;
    auto** by_field = static_cast<PyObject**>(alloca(sizeof(PyObject*) * (t->n_basic + 1)));
    if (!keywords_by_field(t, kwnames, args + nargs, nkw, by_field)) return false;
    result = construct(t, args[0], args + 1, nargs - 1, nullptr, true, by_field);
    return true;
}

static PyObject* init_vector(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = TS_NARGS(nargsf);
    if (check_keyword_names(self, kwnames) < 0) return nullptr;
    Ref kwargs;
    bool exact = true;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* result;
    if (nkw && nargs && construct_by_field(self, args, nargs, kwnames, nkw, result)) return result;
    if (nkw) {
        if (!(kwargs = Ref::steal(PyDict_New()))) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            exact = exact && PyUnicode_CheckExact(key);
            if (PyDict_SetItem(kwargs.get(), key, args[nargs + i]) < 0) return nullptr;
        }
    }
    return init_with_kwargs(as_function(self), args, nargs, kwargs.get(), exact);
}

// init_vector for a call with `self` first and no keyword: what
// init_with_kwargs makes of it.
static PyObject* init_positional(PyObject* closure, PyObject* self, PyObject* const* rest, Py_ssize_t nrest) {
    return construct(as_tables(closure), self, rest, nrest, nullptr, true);
}

Ref make_model_init(Tables* t) {
    FunctionInit init{guarded<init_vector>,           S.__init__, S.qn_model_init,
                      reinterpret_cast<PyObject*>(t), nullptr,    nullptr,
                      guarded_dict<init_dict>};
    init.fast_init = init_positional;
    init.text_signature = "(self, *args, **kwargs)";
    return make_function(t->ctx, init);
}

}  // namespace tessaril
