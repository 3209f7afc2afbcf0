"""Code that tries to make the native module use freed memory or overflow the C stack.

Each group is one way a C extension goes wrong under hostile Python code: a borrowed
reference kept across a call that runs code, a cache that can name a freed object, the
3.7 keyword-call path that hands the caller's own dict over, recursion that passes only
through native code, and objects reached after the garbage collector cleared them.  The
crashing cases run in a child interpreter, so a fault fails one test instead of the run;
under the sanitizer build (scripts/check_asan.sh) a read of freed memory fails too.
"""

import os
import sys
import sysconfig
import textwrap

import pytest
from conftest import clear_type_cache, expect_child, run_child

from reference import purepython
from tessaril import model_decorator as md
from tessaril.fields.bases import Field, ProxyField

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

pytestmark = pytest.mark.hostile


class Collides:
    """A key that hashes and compares equal to `twin` and runs `action` the first time
    it is compared."""

    def __init__(self, twin, action):
        self.twin = twin
        self.action = action

    def __hash__(self):
        return hash(self.twin)

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return other == self.twin

    def __repr__(self):
        return "Collides(%r)" % (self.twin,)


# --- references held across code that can run --------------------------------------


def test_colliding_key_rewrites_an_earlier_value_mid_construction(impl):
    seen = []
    M = impl.model(type("M", (), {"x": Field(cast=lambda v: seen.append(v) or v), "y": Field()}))
    data = {"x": [object()]}
    data[Collides("y", lambda: data.__setitem__("x", "new"))] = 1
    m = M(data)
    assert seen == ["new"]
    assert impl.raw(m) is data and list(data.values()) == ["new", 1]


@pytest.mark.parametrize("optional", [False, True])
def test_colliding_key_drops_the_value_dict_while_a_field_is_read(impl, optional):
    M = impl.model(type("M", (), {"x": Field(optional=optional)}))
    m = M({"x": "value"})
    replacement = {"x": "other"}
    data = {Collides("x", lambda: setattr(m, "_data", replacement)): "stored", "pad": 0}
    m._data = data
    del data
    assert m.x == "stored"
    assert impl.raw(m) is replacement


def test_colliding_key_drops_the_value_dict_while_a_field_is_assigned(impl):
    M = impl.model(type("M", (), {"x": Field()}))
    m = M({"x": 1})
    replacement = {}
    data = {Collides("x", lambda: setattr(m, "_data", replacement)): "stored"}
    m._data = data
    del data
    m.x = "assigned"
    assert impl.raw(m) is replacement and replacement == {}


class RaisingHash:
    def __hash__(self):
        raise ZeroDivisionError("no hash")


@pytest.mark.parametrize("fields", [{"x": Field()}, {"x": Field(int), "p": ProxyField(lambda v: (v, v))}])
def test_a_key_whose_hash_raises_fails_the_key_check(impl, fields):
    M = impl.model(type("M", (), dict(fields)))
    with pytest.raises(ZeroDivisionError, match="no hash"):
        M({"x": 1, RaisingHash(): 2})


class CountingStr(str):
    """A keyword name with its own hash and equality, which log their calls."""

    def __new__(cls, text, log):
        self = str.__new__(cls, text)
        self.log = log
        return self

    def __hash__(self):
        self.log.append("hash")
        return str.__hash__(self)

    def __eq__(self, other):
        self.log.append(("eq", str(other)))
        return str.__eq__(self, other)

    __ne__ = str.__ne__


@pytest.mark.parametrize("through", ["class", "subclass", "init"])
def test_keyword_names_with_their_own_equality_run_as_often_as_in_python(through):
    """Whichever way the constructor is reached (the class's own entry, the
    interpreter's call of a subclass, __init__ itself)."""
    logs = {}
    for impl in (md, purepython):
        log = logs[impl] = []
        M = impl.model(type("M", (), {"a": Field(int), "b": Field(int), "c": Field(int, default=0)}))
        kwargs = {CountingStr("b", log): "2"}
        del log[:]
        if through == "init":
            m = M.__new__(M)
            m.__init__({"a": "1"}, **kwargs)
        else:
            m = (M if through == "class" else type("Sub", (M,), {}))({"a": "1"}, **kwargs)
        assert impl.raw(m) == {"a": 1, "b": 2, "c": 0}
    # Binding hashes the keyword into the call's new keyword dict (a Python function
    # also compares it with its parameter names first); then `name in kwargs` and the
    # pop compare it once each.
    assert logs[md] == ["hash", ("eq", "b"), ("eq", "b")]
    assert logs[purepython][-3:] == logs[md]


# Code that runs inside a step of the construction and changes the caller's dict: each
# child builds with both implementations and prints what they give, which must agree.
REWRITING_CHILDREN = {
    # the truth test of a declaration's `optional` metadata
    "__bool__ of optional": """
        class Truth:
            def __bool__(self):
                if armed:
                    data["b"] = "999"
                return True
        decl = lambda: {"a": Field(int, optional=Truth()), "b": Field(int)}
        make = lambda i: {"b": "".join(["1", "2", str(i)])}
    """,
    "__len__ of optional": """
        class Truth:
            def __len__(self):
                if armed:
                    data["b"] = "999"
                return 1
        decl = lambda: {"a": Field(int, optional=Truth()), "b": Field(int)}
        make = lambda i: {"b": "".join(["1", "2", str(i)])}
    """,
    # int() of a long text, which loads _pylong through builtins.__import__ on 3.12+
    "import during int()": """
        import builtins
        real_import = builtins.__import__
        def hook(name, *args, **kwargs):
            if name == "_pylong" and armed:
                data["b"] = "999"
            return real_import(name, *args, **kwargs)
        builtins.__import__ = hook
        decl = lambda: {"a": Field(int), "b": Field(int)}
        make = lambda i: {"a": "7" * 7000, "b": "".join(["1", "2", str(i)])}
    """,
    # str() of a large int, which runs signal handlers while it converts (and loads
    # _pylong on 3.12+): a timer keeps firing while the conversion runs
    "signal during str()": """
        import signal
        def handler(signum, frame):
            if armed:
                data["b"] = "".join(["9", "9", "9"])
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
        decl = lambda: {"a": Field(str), "b": Field(int)}
        make = lambda i: {"a": 10 ** 30000, "b": "".join(["1", "2", str(i)])}
        finish = lambda: signal.setitimer(signal.ITIMER_REAL, 0)
    """,
}


REWRITING_RUN = """
import sys
from reference import purepython
import tessaril.model_decorator as md
from tessaril.fields.bases import Field
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)
armed, data = False, None
finish = lambda: None
%s
for impl in (md, purepython):
    M = impl.model(type("M", (), decl()))
    for i in range(5):
        data = make(i)
        armed = True
        m = M(data)
        armed = False
        print(m.b, impl.raw(m)["b"])
finish()
"""


@pytest.mark.child
@pytest.mark.parametrize("case", sorted(REWRITING_CHILDREN))
def test_code_run_inside_a_step_that_rewrites_the_dict(case):
    if case == "import during int()" and sys.version_info < (3, 12):
        expected = "".join("12%d 12%d " % (i, i) for i in range(5)) * 2  # no _pylong: nothing runs
    else:
        expected = "999 999 " * 10
    expect_child(REWRITING_RUN % textwrap.dedent(REWRITING_CHILDREN[case]), expected)


# --- caches that could name a freed class ------------------------------------------


@pytest.mark.child
def test_classes_made_again_after_the_type_cache_is_cleared():
    # Clearing restarts version tags before 3.11: a new class can come back at a freed
    # one's address with its tag.
    expect_child(
        """
        import gc, sys
        from tessaril.model_decorator import model
        from tessaril.fields.bases import Field, ProxyField
        total = 0
        for i in range(300):
            M = model(type("M", (), {"x": Field(cast=int), "p": ProxyField(lambda v: (v, v))}))
            m = M({"x": str(i), "p": i})
            m.x = i + 1
            total += m.x + m.p
            del M, m
            gc.collect()
            sys._clear_type_cache()
        print(total)
    """,
        str(sum(i + 1 + i for i in range(300))),
    )


@pytest.mark.parametrize("clear_first", [False, True])
def test_a_storage_slot_shadowed_after_use_is_honoured(clear_first):
    M = md.model(type("M", (), {"x": Field(int)}))
    m = M({"x": "1"})
    assert m.x == 1
    m.x = "2"
    if clear_first:
        clear_type_cache()
    M._data = property(lambda self: {"x": "shadowed"}, lambda self, value: None)
    assert m.x == "shadowed"
    m.x = "3"  # the property's setter takes it
    assert m.x == "shadowed"
    del M._data  # the slot descriptor is gone with it: getattr now finds nothing
    with pytest.raises(AttributeError):
        m.x


def test_a_slot_shadowed_through_a_custom_mro_is_honoured():
    M = md.model(type("M", (), {"x": Field(int)}))

    class Shadow:
        pass

    class Meta(type):
        def mro(cls):
            return [Shadow, cls, object]

    class Z(metaclass=Meta):
        __slots__ = ("_data", "_compounds")
        __init__ = M.__init__
        x = vars(M)["x"]

    z = Z({"x": "1"})
    assert z.x == 1
    Shadow._data = property(lambda self: {"x": "from shadow"})
    # Whatever the interpreter's own attribute lookup finds (from 3.10 its method cache
    # keeps the slot, as no class of Z's MRO changed; before, the property).
    assert z.x == z._data["x"]
    assert z.x == "from shadow" or sys.version_info >= (3, 10)


def subinterpreter_program():
    if sys.version_info >= (3, 13):
        return """
            import _interpreters as I
            for config in ("legacy", "isolated"):
                interp = I.create(I.new_config(config))
                err = I.exec(interp, "import tessaril.model_decorator")
                print(config, "refused" if err and "ImportError" in repr(err) else "LOADED")
        """
    if sys.version_info >= (3, 12):
        return """
            import _xxsubinterpreters as I
            for isolated in (False, True):
                interp = I.create(isolated=isolated)
                try:
                    I.run_string(interp, "import tessaril.model_decorator")
                    print("loaded")
                except I.RunFailedError as e:
                    print("legacy" if not isolated else "isolated",
                          "refused" if "ImportError" in str(e) else e)
        """
    return """
        import _xxsubinterpreters as I
        interp = I.create()
        try:
            I.run_string(interp, "import tessaril.model_decorator")
            print("loaded")
        except I.RunFailedError as e:
            print("legacy", "refused" if "ImportError" in str(e) else e)
    """


@pytest.mark.child
@pytest.mark.skipif(sys.version_info < (3, 8), reason="3.7 has no subinterpreter module")
def test_every_subinterpreter_is_refused():
    expected = "legacy refused" if sys.version_info < (3, 12) else "legacy refused isolated refused"
    expect_child(subinterpreter_program(), expected)


def test_native_functions_copy_and_pickle_as_functions_do():
    import copy
    import pickle

    M = md.model(type("M", (), {"x": Field(int, optional=True)}))
    init, wrapper = vars(M)["__init__"], md.model_fields(M)["x"].cast
    assert copy.copy(init) is init and copy.deepcopy(init) is init
    assert copy.deepcopy(md.model_fields(M))["x"].cast is wrapper
    for function in (md.model, md.raw, md.dumps, md.model_fields, md.model_fields_flat):
        assert pickle.loads(pickle.dumps(function)) is function
    with pytest.raises((AttributeError, pickle.PicklingError)):
        pickle.dumps(init)  # made inside model(), as a local function is


# --- the caller's own keyword dict (3.7 hands it to tp_call) -----------------------


def test_descriptor_set_called_with_a_dict_its_cast_clears(impl):
    d = {}
    M = impl.model(type("M", (), {"x": Field(cast=lambda v: d.clear() or v)}))
    m = M({"x": 0})
    desc = vars(M)["x"]
    d.update(self=desc, instance=m, value=[object()])
    value = d["value"]
    type(desc).__set__(**d)
    assert impl.raw(m)["x"] is value


def test_equality_called_with_a_dict_an_accessor_clears(impl, capsys):
    d = {}
    M = impl.model(type("M", (), {"x": Field(), "y": property(lambda self: d.clear() or 1)}))
    d.update(self=M({"x": [1]}), other=M({"x": [1]}))
    assert M.__eq__(**d) is True


# --- recursion through native code only --------------------------------------------

RECURSION_CASES = {
    "construction": """
        C = type("C", (), {"p": ProxyField(cast=lambda v: (v, v))})
        M = model(C)
        C.p.cast = M
        d = {}
        d["p"] = d
        M(d)
    """,
    "assignment": """
        import functools
        holder = []
        M = model(type("M", (), {"x": Field(cast=lambda v: holder[0](v) if holder else v)}))
        m = M({"x": 1})
        desc = vars(M)["x"]
        holder.append(functools.partial(type(desc).__set__, desc, m))
        m.x = 2
    """,
    "equality": """
        M = model(type("M", (), {"x": Field()}))
        a, b = M({"x": 1}), M({"x": 1})
        a._data["x"], b._data["x"] = a, b
        import io, contextlib
        with contextlib.redirect_stdout(io.StringIO()):
            a == b
    """,
    "decoration": """
        class Namespace:
            __dict__ = property(model)
        model(Namespace())
    """,
    "raw": """
        import tessaril.model_decorator as md
        M = model(type("M", (), {"x": Field()}))
        class Sub(M):
            __slots__ = ()
            _data = property(md.raw)
        Sub.__new__(Sub).x
    """,
    "dumps": """
        import tessaril.model_decorator as md
        md.raw = md.dumps
        md.dumps(object())
    """,
}


@pytest.mark.child
@pytest.mark.parametrize("case", sorted(RECURSION_CASES))
def test_recursion_through_native_code_ends_in_recursion_error(case):
    body = textwrap.indent(textwrap.dedent(RECURSION_CASES[case]), "    ")
    expect_child(
        "from tessaril.model_decorator import model\n"
        "from tessaril.fields.bases import Field, ProxyField\n"
        "try:\n%s\nexcept RecursionError:\n    print('RecursionError')\n" % body,
        "RecursionError",
    )


@pytest.mark.child
@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter's own frames use the C stack before 3.12")
def test_recursion_through_native_code_in_a_thread_with_a_small_stack():
    expect_child(
        """
        import threading
        from tessaril.model_decorator import model
        from tessaril.fields.bases import Field
        M = model(type("M", (), {"x": Field(int)}))
        class Sub(M):
            __slots__ = ()
        Sub._data = vars(M)["x"]  # reading _data goes through the field again
        out = []
        def run():
            try:
                Sub.__new__(Sub).x
            except RecursionError:
                out.append("RecursionError")
        threading.stack_size(1 << 20)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(*out)
    """,
        "RecursionError",
    )


@pytest.mark.child
@pytest.mark.skipif(sys.version_info < (3, 13), reason="3.12's own calls through the C stack overflow such stacks")
@pytest.mark.parametrize("stack_kib", [256, 384, 512])
def test_nested_construction_in_a_thread_with_a_stack_of_at_most_512_kib_ends_in_recursion_error(stack_kib):
    # The interpreter itself ends this recursion written in plain Python with a
    # RecursionError on such a stack; casts that construct nested models must too.
    expect_child(
        """
        import threading
        from tessaril.model_decorator import model
        from tessaril.fields.bases import Field
        models = []
        def cast(depth):
            return 0 if depth == 0 else models[0]({"x": depth - 1})
        models.append(model(type("M", (), {"x": Field(cast)})))
        out = []
        def run():
            try:
                models[0]({"x": 100000})
            except RecursionError:
                out.append("RecursionError")
        threading.stack_size(%d << 10)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(*out)
    """
        % stack_kib,
        "RecursionError",
    )


@pytest.mark.child
def test_a_long_chain_of_optional_casts_is_freed_without_deep_recursion():
    # Each decoration of a shared optional declaration wraps its cast once more.
    # The trashcan still lets some thousands of frames nest (10000 on 3.13), and
    # sanitizer frames are several times larger; 40000 unbounded levels overflow
    # either stack.
    stack_kib = 4096 if "asan" in os.environ.get("LD_PRELOAD", "") else 1024
    expect_child(
        """
        import gc
        from tessaril.model_decorator import model
        from tessaril.fields.bases import Field
        f = Field(int, optional=True)
        C = type("C", (), {"x": f})
        for _ in range(40000):
            model(C)
        del C
        gc.collect()
        f.cast = None
        print("freed")
    """,
        "freed",
        stack_kib=stack_kib,
    )


@pytest.mark.child
@pytest.mark.parametrize("links, outcome", [(30, "5 None"), (20000, "RecursionError")])
def test_casting_through_a_chain_of_optional_casts(links, outcome):
    # One optional declaration shared by `links` decorated classes: the last class's
    # cast is the optional cast of the one before, and so on.  A short chain casts as
    # the innermost cast does; a long one ends in RecursionError, as the chain of calls
    # does in Python, and not in a crash, even in a thread with a small stack (where
    # the Python rendering itself may crash before 3.11, so it runs in the main thread).
    expect_child(
        """
        import threading
        from reference import purepython
        import tessaril.model_decorator as md
        from tessaril.fields.bases import Field
        def run(impl, out):
            f = Field(int, optional=True)
            C = type("C", (), {"x": f})
            for _ in range(%d):
                M = impl.model(C)
            try:
                out.extend([M({"x": "5"}).x, M({"x": None}).x])
            except RecursionError:
                out.append("RecursionError")
        native, pure = [], []
        threading.stack_size(512 << 10)
        thread = threading.Thread(target=run, args=(md, native))
        thread.start()
        thread.join()
        run(purepython, pure)
        assert native == pure, (native, pure)
        print(*native)
    """
        % links,
        outcome,
    )


@pytest.mark.child
@pytest.mark.parametrize("kind", ["Field", "ProxyField", "subclass", "mixed"])
def test_a_long_chain_of_declarations_is_freed_without_deep_recursion(kind):
    # Each declaration's cast is the one before: dropping the last frees them all.
    # (The stack is made small so that unbounded recursion overflows it at once.)
    stack_kib = 4096 if "asan" in os.environ.get("LD_PRELOAD", "") else 1024
    expect_child(
        """
        import itertools
        from tessaril.fields.bases import Field, ProxyField
        class Sub(Field):
            pass
        alternate = itertools.cycle([Field, Sub])
        make = {"Field": Field, "ProxyField": lambda: ProxyField(int), "subclass": Sub,
                "mixed": lambda: next(alternate)()}[%r]
        last = make()
        for _ in range(200000):
            link = make()
            link.cast = last
            last = link
        del link, last
        print("freed")
    """
        % kind,
        "freed",
        stack_kib=stack_kib,
    )


# --- objects reached after the garbage collector cleared them -----------------------

CLEARED_SETUP = """
    import ctypes
    import tessaril.model_decorator as md
    from tessaril.fields.bases import Field, ProxyField

    def clear(obj):
        # tp_clear of type(obj), as a collection calls it.  In PyTypeObject, after the
        # variable-size header, tp_flags is the 19th pointer-sized member and tp_clear
        # the 22nd; the flags check guards the arithmetic.
        word = ctypes.sizeof(ctypes.c_void_p)
        base = id(type(obj)) + object.__basicsize__ + word
        assert ctypes.c_ulong.from_address(base + 18 * word).value == type(obj).__flags__
        slot = ctypes.c_void_p.from_address(base + 21 * word).value
        ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj)

    optional = Field(int, optional=True)
    M = md.model(type("M", (), {"x": Field(int), "o": optional, "p": ProxyField(lambda v: (v, v))}))
    m = M({"x": 1, "p": 2})
    FP = type(vars(M)["x"])
"""

# function to clear, and a use of it that reaches its body; functions that work on
# their arguments alone keep working
CLEARED_CASES = {
    "__init__": ('vars(M)["__init__"]', 'M({"x": 3, "p": 4})', "ReferenceError True"),
    "__eq__": ('vars(M)["__eq__"]', "m == m", "ReferenceError True"),
    "FieldProperty.__get__": ('vars(FP)["__get__"]', "m.x", "ReferenceError True"),
    "FieldProperty.__set__": ('vars(FP)["__set__"]', "setattr(m, 'x', 5)", "ReferenceError True"),
    "CompoundProperty.__set__": ('vars(type(vars(M)["p"]))["__set__"]', "setattr(m, 'p', 6)", "ReferenceError True"),
    "capture": ("md.model(tag=1)", 'f(type("N", (), {}))', "ReferenceError True"),
    "_cast": ("optional.cast", 'f("7")', "ReferenceError True"),
    "model_fields": ("md.model_fields", "f(M)", "ReferenceError True"),
    "dumps": ("md.dumps", "print(f(m))", '{"x": 1, "p": 2}'),
}


@pytest.mark.child
@pytest.mark.parametrize("case", sorted(CLEARED_CASES))
def test_a_cleared_function_is_safe_to_call_print_and_inspect(case):
    target, use, outcome = CLEARED_CASES[case]
    expect_child(
        CLEARED_SETUP
        + """
    f = %s
    clear(f)
    print(repr(f).startswith("<function  at "), repr(f.__name__), repr(f.__qualname__))
    print(f.__module__, f.__defaults__, f.__doc__, f.__dict__, f.__annotations__)
    try:
        %s
    except ReferenceError as e:
        print("ReferenceError", "cleared" in str(e))
    """
        % (target, use),
        "True '' '' None None None {} {} " + outcome,
    )


@pytest.mark.parametrize("call", ["none", "positional", "keyword", "other-keyword"])
def test_field_names_with_their_own_hash_are_hashed_as_often_as_in_python(call):
    logs = {}
    for impl in (md, purepython):
        log = logs[impl] = []
        a, b = CountingStr("a", log), CountingStr("b", log)
        M = impl.model(type("M", (), {a: Field(int, default=0), b: Field(int, optional=True)}))
        del log[:]
        args, kwargs = {
            "none": ((), {}),
            "positional": (({"a": "1"},), {}),
            "keyword": ((), {"b": "2"}),
            "other-keyword": ((), {"zz": 1}),
        }[call]
        try:
            M(*[dict(x) for x in args], **kwargs)
        except ValueError:
            pass
        logs[impl] = list(log)
    assert logs[md] == logs[purepython]


@pytest.mark.child
@pytest.mark.parametrize("through", ["class", "subclass"])
def test_calling_a_model_class_out_of_memory_raises(through):
    """Many positional arguments and a keyword, where the call's own argument
    array cannot be allocated: MemoryError, whichever way the constructor is
    reached, and the process lives on.  (Free-threaded builds may find the memory within what
    their allocator already holds, and then build the instance.)"""
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer's allocator, not the C library's, meets the address-space limit")
    rc, out, err = run_child(
        """
        import resource
        from tessaril.model_decorator import model
        from tessaril.fields.bases import Field
        M = model(type("M", (), {"x": Field(str, default="d")}))
        C = type("S", (M,), {}) if %r == "subclass" else M
        args = ({},) + (None,) * 20000000
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, ((size << 10) + (64 << 20),) * 2)
        try:
            C(*args, x="given")
            print("built")
        except MemoryError:
            print("MemoryError")
    """
        % through
    )
    assert rc == 0, "child died (status %d):\n%s" % (rc, err[-3000:])
    assert out.split() == ["MemoryError"] or (FREE_THREADED and out.split() == ["built"]), (out, err[-3000:])
