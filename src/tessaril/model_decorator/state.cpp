// The process-wide state (see state.hpp), made once.
#include "state.hpp"

#include "model.hpp"
#include "slots.hpp"

#include <initializer_list>
#include <utility>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaril {

#ifdef TS_STACK_CHECK
StackBounds main_stack;

// The calling thread's stack: 0, or -1 when it cannot be known.
static int current_stack(StackBounds& out) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
    void* low = nullptr;
    size_t size = 0;
    int r = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || !low || size <= (512u << 10)) return -1;
    out.low = static_cast<char*>(low);
    out.high = out.low + size;
    out.floor = out.low + (256u << 10);
    return 0;
}

char* thread_stack_floor() noexcept {
    static thread_local StackBounds bounds{nullptr, nullptr, nullptr};
    static thread_local bool known = false;
    if (!known) {
        known = true;
        if (current_stack(bounds) < 0) bounds = StackBounds{nullptr, nullptr, nullptr};
    }
    return bounds.floor;
}
#endif

Names S;
Constants consts;
GenericSlots generic;

static int init_names() {
#define TS_MAKE(member, text)                                           \
    if (!S.member && !(S.member = PyUnicode_InternFromString(text))) \
        return -1;
    TS_NAME_LIST(TS_MAKE)
#undef TS_MAKE
    return 0;
}

static int init_constants() {
    if (!consts.empty_tuple && !(consts.empty_tuple = PyTuple_New(0))) return -1;
    if (!consts.prefix_kwnames && !(consts.prefix_kwnames = PyTuple_Pack(1, S.prefix))) return -1;
    if (!consts.no_keywords && !(consts.no_keywords = PyDict_New())) return -1;
    return 0;
}

DictLayout dict_layout;

// Fills dict_layout from sample dicts: 0, or -1 with an exception set.
static int probe_dict_layout() {
    dict_layout = DictLayout{false, {nullptr, nullptr}};
    // {"name": 1}; {"cast": 1} after a deletion; {1: 1}; {"name": 1, 1: 1}
    auto sample = [](std::initializer_list<std::pair<PyObject*, PyObject*>> items, PyObject* deleted) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return d;
        for (const auto& item : items)
            if (PyDict_SetItem(d.get(), item.first, item.second) < 0) return Ref();
        if (deleted && PyDict_DelItem(d.get(), deleted) < 0) return Ref();
        return d;
    };
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return -1;
    PyObject* v = one.get();
    Ref str_only = sample({{S.name, v}}, nullptr);
    if (!str_only) return -1;
    Ref with_deletion = sample({{S.name, v}, {S.cast, v}}, S.name);
    if (!with_deletion) return -1;
    Ref general = sample({{v, v}}, nullptr);
    if (!general) return -1;
    Ref turned = sample({{S.name, v}, {v, v}}, nullptr);
    if (!turned) return -1;
#if PY_VERSION_HEX < 0x030B0000
    auto lookup_of = [](PyObject* d) {
        void* f;
        std::memcpy(&f, reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys) +
                            2 * sizeof(Py_ssize_t), sizeof(f));
        return f;
    };
    dict_layout.str_lookup[0] = lookup_of(str_only.get());
    dict_layout.str_lookup[1] = lookup_of(with_deletion.get());
#endif
    dict_layout.known = true;
    bool consistent = keys_are_exact_str(str_only.get()) && keys_are_exact_str(with_deletion.get()) &&
                      !keys_are_exact_str(general.get()) && !keys_are_exact_str(turned.get());
    if (!consistent) dict_layout = DictLayout{false, {nullptr, nullptr}};
    return 0;
}

#ifdef TS_DICT_VERSIONS
bool dict_versions_known = false;

// Whether the interpreter's dict tag counter advances by
// TS_DICT_VERSION_STEP: three changes of a new dict in a row must each get
// the next tag.  Where they do not, the shortcut that relies on it is not
// taken.
static int probe_dict_versions() {
    dict_versions_known = false;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return -1;
    uint64_t tag = dict_version(d.get());
    bool steady = true;
    for (PyObject* value : {Py_True, Py_False, Py_None}) {
        if (PyDict_SetItem(d.get(), S.name, value) < 0) return -1;
        uint64_t now = dict_version(d.get());
        steady = steady && (tag & (TS_DICT_VERSION_STEP - 1)) == 0 && now == tag + TS_DICT_VERSION_STEP;
        tag = now;
    }
    dict_versions_known = steady;
    return 0;
}
#else
static int probe_dict_versions() { return 0; }
#endif

int init_state() {
    static bool done = false;
    if (done) return 0;
#ifdef TS_STACK_CHECK
    // The process's main thread (on Linux its thread id is the process id);
    // an import from another thread leaves every thread to its own lookup.
    if (syscall(SYS_gettid) != getpid() || current_stack(main_stack) < 0)
        main_stack = StackBounds{nullptr, nullptr, nullptr};
#endif
    if (init_names() < 0 || init_constants() < 0 || init_function_types() < 0 || init_tables_type() < 0 ||
        init_accessor_types() < 0 || init_slots() < 0 || probe_dict_layout() < 0 ||
        probe_dict_versions() < 0)
        return -1;
    done = true;
    return 0;
}

}  // namespace tessaril
