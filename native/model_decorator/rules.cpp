// The fallback rules' steps that are not inline (see rules.hpp).
#include "rules.hpp"

namespace tessaril {

// Two helpers fetch a field's metadata afresh on each call, while metadata_rule searches a dict it
// is handed and can save the outcome for later constructions.
int metadata_has(Tables* t, PyObject* field, PyObject* key) {
    Ref metadata = decl_metadata(t->ctx, field);
    if (!metadata) return -1;
    return contains(metadata.get(), key);
}

int field_optional(Tables* t, PyObject* field) {
    Ref metadata = decl_metadata(t->ctx, field);
    if (!metadata) return -1;
    return metadata_optional(metadata.get());
}

void missing_key(Tables* t, PyObject* name) {
    Ref cls_name = getattr(t->cls, S.__name__);
    if (!cls_name) return;
    Ref msg = join_formatted({S.msg_missing, name, S.msg_to_construct, cls_name.get()});
    if (msg) raise_value_error(t->ctx, msg.get());
}

int metadata_rule(PyObject* metadata, RuleCache* cache, RuleCache::Rule& rule, Ref& value) {
    uint64_t mark = dict_mark(metadata);
    Py_ssize_t hint = 0;
    int r = 0;
    rule = RuleCache::MISSING;
    for (RuleCache::Rule tried : rule_order) {
        hint = 0;
        if ((r = metadata_get(metadata, rule_key(tried), hint, value)) != 0) {
            rule = tried;
            break;
        }
    }
    if (r < 0) return -1;
    // With {"optional": True} the value is dropped, so a remembered rule needs no read;
    // {"optional": 1} stays OPTIONAL and its truth is tested each time.
    if (rule == RuleCache::OPTIONAL && value.get() == Py_True) {
        rule = RuleCache::OPTIONAL_TRUE;
        value = Ref();
    }
    // An equal mark before and after the lookups proves rule and hint describe one state of the
    // dict; a zero mark is never stored.
    if (cache && mark && dict_mark(metadata) == mark) {
        cache->version = mark;
        cache->rule = rule;
        cache->hint = hint;
    }
    return 0;
}

}  // namespace tessaril
