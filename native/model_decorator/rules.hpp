// The fallback rules of construction: once neither a keyword nor the
// positional dict gives a field its value, its declaration's metadata does,
// by the first of these rules that applies, in this order: `default`,
// `factory`, `optional`, else the missing-key error.  The order is written
// once (rule_order); three paths apply it, each making the steps the rules
// name in that order:
//
//   remembered  the rule an earlier construction found in the metadata dict
//               the tables kept, while that dict's mark (dicts.hpp) proves
//               it unchanged: the rule's key is read again at its entry;
//   exact dict  metadata an exact dict of exact str keys: `key in metadata`
//               and `field[key]` find the same entry, so one lookup per rule
//               (metadata_rule), and the rule is remembered where it can be;
//   general     anything else: `key in field.metadata` read anew for each
//               rule, then `field[key]`.
#pragma once

#include "declaration_access.hpp"
#include "tables.hpp"

namespace tessaril {

// (The templates below are static, and fallback_value is inlined into each
// pass, as it was when the passes and the rules shared a unit.)

// The rules, in the order they are tried.
constexpr RuleCache::Rule rule_order[] = {RuleCache::DEFAULT, RuleCache::FACTORY, RuleCache::OPTIONAL};

// The metadata key of each rule.
inline PyObject* rule_key(RuleCache::Rule rule) {
    return rule == RuleCache::DEFAULT ? S.default_ : rule == RuleCache::FACTORY ? S.factory : S.optional;
}

// `key in field.metadata`, reading `metadata` anew: 1, 0 or -1.
[[nodiscard]] int metadata_has(Tables* t, PyObject* field, PyObject* key);
// Whether `field.metadata` makes the field optional, reading it anew: 1, 0 or -1.
[[nodiscard]] int field_optional(Tables* t, PyObject* field);
// The missing-key error of field `name`.
[[gnu::cold]] void missing_key(Tables* t, PyObject* name);
// Which rule the exact metadata dict of str keys gives and the value under
// its key (null for MISSING and OPTIONAL_TRUE), noted in `cache` (if given)
// while nothing changed the dict.  0 or -1.
[[nodiscard]] int metadata_rule(PyObject* metadata, RuleCache* cache, RuleCache::Rule& rule, Ref& value);

// factory(): `list` and `dict` (immutable builtin types, whose call with no
// argument gives a new empty one) made directly.
TS_ALWAYS_INLINE static inline Ref call_factory(PyObject* factory) {
    if (factory == reinterpret_cast<PyObject*>(&PyList_Type)) return Ref::steal(PyList_New(0));
    if (factory == reinterpret_cast<PyObject*>(&PyDict_Type)) return Ref::steal(PyDict_New());
    return call0(factory);
}

// metadata[key] for the exact dict `metadata` of exact str keys: 1 with
// `value` set, 0, -1.  At the entry `hint` names when the dict's own table
// allows (dicts.hpp), else through the dict.
TS_ALWAYS_INLINE static inline int metadata_get(PyObject* metadata, PyObject* key, Py_ssize_t& hint, Ref& value) {
#ifdef TS_DICT_DIRECT
    Found how;
    PyObject* v =
        str_lookup(metadata, dict_table::str_key(key, reinterpret_cast<PyASCIIObject*>(key)->hash), hint, how);
    TS_ASSERT(lookup_is_right(metadata, key, v, how));
    if (how != Found::unknown) {
        value = Ref::borrow(v);
        return v ? 1 : 0;
    }
#else
    (void)hint;
#endif
    return shared_dict_get(metadata, key, value);
}

// What the rule `rule` of an exact metadata dict of str keys gives, `value`
// being what the dict holds under the rule's key (see fallback_value).
template <typename BeforeValue, typename FactoryFailed>
TS_ALWAYS_INLINE static inline int apply_rule(Tables* t, PyObject* name, PyObject* field, PyObject* metadata,
                                              RuleCache::Rule rule, Ref value, Ref& raw, BeforeValue before_value,
                                              bool reads, FactoryFailed factory_failed) {
    int r = 0;
    switch (rule) {
        case RuleCache::DEFAULT:
        case RuleCache::FACTORY:
            if (reads) {
                // Reading the callables may change the declaration or its
                // metadata: then field[key] is asked again.
                uint64_t mark = dict_mark(metadata);
                if (before_value() < 0) return -1;
                if (!mark || dict_mark(metadata) != mark ||
                    !native_member_is(t->ctx, field, &FieldObject::metadata, metadata))
                    value = get_item(field, rule_key(rule));
                if (!value) return -1;
            }
            raw = rule == RuleCache::DEFAULT ? std::move(value) : call_factory(value.get());
            return raw ? 1 : factory_failed();  // a default is never null
        case RuleCache::OPTIONAL_TRUE:
            return 0;
        case RuleCache::OPTIONAL:
            r = PyObject_IsTrue(value.get());
            if (r < 0) return -1;
            if (r) return 0;
            break;
        case RuleCache::MISSING:
            break;
    }
    missing_key(t, name);
    return -1;
}

// The fallback rules shared by all passes once the keyword and positional
// rules did not apply.  Sets `raw` and returns 1 when a default or factory
// gave a value; returns 0 for an absent optional field; -1 on error
// (including the missing-key error).  `before_value` runs right before the
// value is fetched, after the rule's condition: it reads the callables of
// compound and multi-fields (`reads` says whether there is one).  When the
// factory raised, the result is `factory_failed()` (the pass notes the field
// there, off its own paths, and returns -1).  `known` is the metadata the tables kept for
// the field (or null), `cache` what the field's earlier constructions noted
// of it.
template <typename BeforeValue, typename FactoryFailed>
TS_ALWAYS_INLINE static inline int fallback_value(Tables* t, PyObject* name, PyObject* field, PyObject* known,
                                                  RuleCache* cache, Ref& raw, BeforeValue before_value, bool reads,
                                                  FactoryFailed factory_failed) {
    // While the declaration still holds the dict the tables kept, that dict
    // is used without taking a reference to it (the tables own it): on
    // free-threaded builds every construction in every thread would
    // otherwise update the count of that one shared dict.
    bool kept = known && native_member_is(t->ctx, field, &FieldObject::metadata, known);
    if (kept && cache->version && cache->version == dict_mark_again(known)) {
        // The remembered path: the dict is as a construction found it that
        // noted the rule, an exact dict of str keys, the rule's key where it was.
        RuleCache::Rule rule = cache->rule;
        if (rule == RuleCache::OPTIONAL_TRUE) return 0;  // an absent optional field: nothing to read or run
        Ref value;
        if (rule == RuleCache::DEFAULT || rule == RuleCache::FACTORY || rule == RuleCache::OPTIONAL) {
            PyObject* key = rule_key(rule);
#ifdef TS_DICT_DIRECT
            if (PyObject* v = entry_value(known, cache->hint, key)) {
                TS_ASSERT(lookup_is_right(known, key, v, Found::value));
                if (!reads && rule != RuleCache::OPTIONAL) {  // apply_rule's own steps, made here
                    if (rule == RuleCache::DEFAULT) {
                        raw = Ref::borrow(v);
                        return 1;
                    }
                    Ref factory = Ref::borrow(v);  // owned: the factory may change the metadata
                    raw = call_factory(factory.get());
                    return raw ? 1 : factory_failed();
                }
                return apply_rule(t, name, field, known, rule, Ref::borrow(v), raw, before_value, reads,
                                  factory_failed);
            }
#endif
            Py_ssize_t hint = cache->hint;
            int r = metadata_get(known, key, hint, value);
            if (r < 0) return -1;
            TS_ASSERT(r > 0);
            if (r == 0) {
                missing_key(t, name);
                return -1;
            }
        }
        return apply_rule(t, name, field, known, rule, std::move(value), raw, before_value, reads, factory_failed);
    }
    Ref held;
    PyObject* metadata = kept ? known : (held = native_member(t->ctx, field, &FieldObject::metadata)).get();
    if (metadata && PyDict_CheckExact(metadata) && keys_are_exact_str(metadata)) {
        // The exact-dict path: `key in field.metadata` and then `field[key]`
        // find the same entry of that dict (lookups of a str among strs
        // compare strs only) as long as the declaration holds the dict and
        // the dict is unchanged.
        Ref value;
        RuleCache::Rule rule;
        if (metadata_rule(metadata, kept ? cache : nullptr, rule, value) < 0) return -1;
        return apply_rule(t, name, field, metadata, rule, std::move(value), raw, before_value, reads, factory_failed);
    }
    // The general path.
    for (RuleCache::Rule rule : rule_order) {
        int r = rule == RuleCache::OPTIONAL ? field_optional(t, field) : metadata_has(t, field, rule_key(rule));
        if (r < 0) return -1;
        if (!r) continue;
        if (rule == RuleCache::OPTIONAL) return 0;
        if (before_value() < 0) return -1;
        Ref value = get_item(field, rule_key(rule));
        if (!value) return -1;
        if (rule == RuleCache::DEFAULT) {
            raw = std::move(value);
            return 1;
        }
        raw = call_factory(value.get());
        return raw ? 1 : factory_failed();
    }
    missing_key(t, name);
    return -1;
}

}  // namespace tessaril
