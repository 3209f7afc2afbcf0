"""Module namespace, registries and the registry/serialisation functions."""

import abc
import builtins
import functools
import gc
import json
import re
import textwrap
import typing
import weakref

import pytest
from conftest import bare, run_python

import tessaril.model_decorator as md
from tessaril.fields import bases

MODULE_NAME = "tessaril.model_decorator"
ONE_ARGUMENT_FUNCTIONS = ["model_fields", "model_fields_flat", "raw", "dumps"]


@pytest.fixture
def namespace():
    """The module object; every rebinding or deletion made in it is undone afterwards."""
    ns = vars(md)
    saved = dict(ns)
    yield md
    ns.clear()
    ns.update(saved)


def make_model(name="Point", **metadata):
    """A small model with a basic, a compound and a multi-field."""
    x = bases.Field(cast=int)
    p = bases.ProxyField(lambda v: (v, v), fields={"a": bases.Field(), "b": bases.Field()})
    m = bases.MultiField(["m_lo", "m_hi"], proxy=lambda data, value: value)
    y = bases.Field()
    cls = md.model(type(name, (), {"x": x, "p": p, "m": m, "y": y}), **metadata)
    return cls, (x, p, m, y)


def run_fresh(code, tmp_path):
    """Run code in a new interpreter (outside the checkout, in `tmp_path`) and return
    the process (conftest.run_python, whose absolute PYTHONPATH lets the child find the
    same package from that other folder)."""
    return run_python(["-c", textwrap.dedent(code)], cwd=tmp_path)


# --- loading and namespace ------------------------------------------------------------


@pytest.mark.child
def test_fresh_load_binds_names_in_order_with_empty_registries(tmp_path):
    proc = run_fresh(
        """
        import sys
        import tessaril.model_decorator as md
        names = [k for k in vars(md) if not (k.startswith("__") and k.endswith("__"))]
        sys.stdout.write(repr(names) + "\\n")
        sys.stdout.write(repr((len(md._fields), len(md._flat_fields))) + "\\n")
        """,
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    names, sizes = proc.stdout.splitlines()
    assert names == repr(
        [
            "json",
            "weakref",
            "typing",
            "Dict",
            "Set",
            "ProxyField",
            "Field",
            "MultiField",
            "_fields",
            "_flat_fields",
            "model_fields",
            "model_fields_flat",
            "raw",
            "dumps",
            "model",
        ]
    )
    assert sizes == "(0, 0)"


@pytest.mark.child
@pytest.mark.parametrize(
    "prepare, error, message",
    [
        ("import tessaril.fields.bases as b; del b.ProxyField", "ImportError", "cannot import name ProxyField"),
        ("import tessaril.fields.bases as b; del b.Field", "ImportError", "cannot import name Field"),
        ("import tessaril.fields.bases as b; del b.MultiField", "ImportError", "cannot import name MultiField"),
        ("sys.modules['json'] = None", "ModuleNotFoundError", "import of json halted; None in sys.modules"),
        ("import builtins; del builtins.staticmethod", "NameError", "name 'staticmethod' is not defined"),
        ("import builtins; del builtins.print", "NameError", "name 'print' is not defined"),
    ],
    ids=["no-ProxyField", "no-Field", "no-MultiField", "no-json", "no-staticmethod", "no-print"],
)
def test_failed_load_propagates_and_leaves_module_unavailable(tmp_path, prepare, error, message):
    proc = run_fresh(
        """
        import sys
        %s
        try:
            import tessaril.model_decorator
        except BaseException as e:
            sys.stdout.write(type(e).__name__ + "|" + str(e) + "\\n")
        sys.stdout.write(repr("tessaril.model_decorator" in sys.modules) + "\\n")
        """
        % prepare,
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [error + "|" + message, "False"]


def test_imported_names():
    assert md.json is json
    assert md.weakref is weakref
    assert md.typing is typing
    assert md.Dict is typing.Dict
    assert md.Set is typing.Set
    assert md.Field is bases.Field
    assert md.ProxyField is bases.ProxyField
    assert md.MultiField is bases.MultiField
    assert md.__doc__ is None


def test_registries_are_two_weak_keyed_dicts():
    assert type(md._fields) is weakref.WeakKeyDictionary
    assert type(md._flat_fields) is weakref.WeakKeyDictionary
    assert md._fields is not md._flat_fields


# --- the module's function type ---------------------------------------------------------


@pytest.mark.parametrize(
    "name, defaults, annotations",
    [
        ("model_fields", None, {"cls": "type"}),
        ("model_fields_flat", None, {"cls": "type"}),
        ("raw", None, {}),
        ("dumps", None, {}),
        ("model", (None,), {}),
    ],
)
def test_function_attributes(name, defaults, annotations):
    func = getattr(md, name)
    assert type(func) is type(md.model)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == MODULE_NAME
    assert func.__doc__ is None
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert func.__annotations__ == annotations
    assert isinstance(func.__dict__, dict)
    assert re.fullmatch(r"<function %s at 0x[0-9a-fA-F]+>" % name, repr(func))


def test_function_dict_holds_attributes():
    func = md.model(flag=True)  # a new function object of the same type
    assert type(func) is type(md.raw)
    assert func.__dict__ == {}
    func.tag = "mine"
    assert func.__dict__ == {"tag": "mine"}
    assert func.tag == "mine"


def test_function_binds_as_method():
    class Holder:
        _data = {"held": 1}
        get_raw = md.raw

    inst = Holder()
    bound = inst.get_raw
    assert bound.__self__ is inst
    assert bound.__func__ is md.raw
    assert bound() is Holder._data
    # Looked up on the class it is the function itself.
    assert Holder.get_raw is md.raw
    assert Holder.get_raw(inst) is Holder._data


# --- call-time resolution of module globals ---------------------------------------------


def test_rebinding_field_changes_later_decorations_only(namespace):
    class Marked(bases.Field):
        pass

    before_x = bases.Field()
    Before = md.model(type("Before", (), {"x": before_x}))
    table = md.model_fields(Before)

    namespace.Field = Marked
    plain, marked = bases.Field(), Marked()
    proxy = bases.ProxyField(lambda v: (v, v))
    After = md.model(type("After", (), {"plain": plain, "marked": marked, "proxy": proxy}))

    assert md.model_fields(After) == {"marked": marked}
    # No longer declarations: static values.
    assert After.__dict__["plain"] is plain
    assert After.__dict__["proxy"] is proxy
    assert plain.name is None and marked.name == "marked"
    assert md.model_fields(Before) is table
    assert table == {"x": before_x}


@pytest.mark.parametrize("rebound", ["ProxyField", "MultiField"])
def test_rebinding_kind_class_makes_declaration_basic(namespace, rebound):
    setattr(namespace, rebound, type("Unrelated", (), {}))
    p = bases.ProxyField(lambda v: (v, v), fields={"a": bases.Field()})
    m = bases.MultiField(["other"], proxy=lambda data, value: value)  # collides as a multi-field
    decl = p if rebound == "ProxyField" else m
    M = md.model(type("M", (), {"f": decl, "other": 1}))
    assert md.model_fields_flat(M) == {"f": decl}
    assert type(M.__dict__["f"]).__name__ == "FieldProperty"


def test_replaced_registries_receive_later_decorations(namespace):
    log = []

    class Recording(dict):
        def __init__(self, tag):
            super().__init__()
            self.tag = tag

        def __setitem__(self, key, value):
            log.append((self.tag, key))
            super().__setitem__(key, value)

    original_fields, original_flat = md._fields, md._flat_fields
    namespace._fields = Recording("fields")
    namespace._flat_fields = Recording("flat")
    M, (x, p, m, y) = make_model()

    assert log == [("fields", M), ("flat", M)]
    assert md._fields[M] is md.model_fields(M)
    assert md._flat_fields[M] is md.model_fields_flat(M)
    assert M not in original_fields and M not in original_flat

    class Plain:
        pass

    sentinel = object()
    md._fields[Plain] = sentinel
    md._flat_fields[Plain] = sentinel
    assert md.model_fields(Plain) is sentinel
    assert md.model_fields_flat(Plain) is sentinel


@pytest.mark.parametrize(
    "name, prepare",
    [
        ("_fields", lambda: functools.partial(md.model_fields, object)),
        ("_flat_fields", lambda: functools.partial(md.model_fields_flat, object)),
        ("json", lambda: functools.partial(md.dumps, object())),
        ("raw", lambda: functools.partial(md.dumps, object())),
        ("_fields", lambda: functools.partial(md.model, type("C", (), {"x": bases.Field()}))),
        ("_flat_fields", lambda: functools.partial(md.model, type("C", (), {"x": bases.Field()}))),
        ("model", lambda: functools.partial(md.model(a=1), type("C", (), {}))),
    ],
    ids=[
        "model_fields",
        "model_fields_flat",
        "dumps-json",
        "dumps-raw",
        "model-fields",
        "model-flat-fields",
        "capture",
    ],
)
def test_deleted_global_raises_name_error(namespace, name, prepare):
    call = prepare()
    delattr(namespace, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == "name '%s' is not defined" % name


def test_deleted_raw_fails_after_json_dumps_is_fetched(namespace):
    fetched = []

    class FakeJson:
        def __getattr__(self, attr):
            fetched.append(attr)
            return lambda value: "unused"

    namespace.json = FakeJson()
    del namespace.raw
    with pytest.raises(NameError, match="^name 'raw' is not defined$"):
        md.dumps(object())
    assert fetched == ["dumps"]


def test_missing_globals_fall_back_to_builtins(namespace, monkeypatch):
    class Plain:
        pass

    del namespace._fields
    del namespace.raw
    monkeypatch.setattr(builtins, "_fields", {Plain: "from builtins"}, raising=False)
    monkeypatch.setattr(builtins, "raw", lambda obj: {"via": "builtins"}, raising=False)
    assert md.model_fields(Plain) == "from builtins"
    assert md.dumps(object()) == '{"via": "builtins"}'


def test_builtins_are_bound_at_load(monkeypatch):
    real_value_error = ValueError
    prop = property(lambda self: 1)
    cm = classmethod(lambda cls: 2)
    ns = {"__prop__": prop, "__cm__": cm, "x": bases.Field(), "m": bases.MultiField(["x"], proxy=print)}
    monkeypatch.setattr(builtins, "property", type("NotProperty", (), {}))
    monkeypatch.setattr(builtins, "classmethod", type("NotClassmethod", (), {}))
    monkeypatch.setattr(builtins, "ValueError", type("NotValueError", (Exception,), {}))
    with pytest.raises(real_value_error) as info:
        md.model(type("C", (), dict(ns)))
    assert type(info.value) is real_value_error
    del ns["m"]
    M = md.model(type("C", (), ns))
    monkeypatch.undo()
    # Entries with dunder names are carried over only when recognised as property or method.
    assert M.__dict__["__prop__"] is prop
    assert M.__dict__["__cm__"] is cm


# --- model_fields / model_fields_flat ---------------------------------------------------


def test_field_tables_are_registered_objects():
    M, (x, p, m, y) = make_model()
    fields = md.model_fields(M)
    assert list(fields.items()) == [("x", x), ("p", p), ("m", m), ("y", y)]
    assert all(a is b for a, b in zip(fields.values(), (x, p, m, y)))
    assert md.model_fields(M) is fields
    assert md._fields[M] is fields

    flat = md.model_fields_flat(M)
    assert list(flat) == ["x", "p_a", "p_b", "y"]
    assert flat["x"] is x and flat["y"] is y
    assert flat["p_a"] is p.fields["a"] and flat["p_b"] is p.fields["b"]
    assert md.model_fields_flat(M) is flat
    assert md._flat_fields[M] is flat
    assert flat is not fields


class Meta(type):
    pass


class Abstract(abc.ABC):
    pass


@pytest.mark.parametrize(
    "arg, type_name",
    [
        (1, "int"),
        ("Point", "str"),
        (object(), "object"),
        (Abstract, "ABCMeta"),
        (Meta("WithMeta", (), {}), "Meta"),
        (type("T" * 250, (), {})(), "T" * 200),
    ],
    ids=["int", "str", "object", "abc-class", "metaclass", "long-type-name"],
)
@pytest.mark.parametrize("func", ["model_fields", "model_fields_flat"])
def test_query_refuses_non_type(func, arg, type_name):
    with pytest.raises(TypeError) as info:
        getattr(md, func)(arg)
    assert str(info.value) == "Argument 'cls' has incorrect type (expected type, got %s)" % type_name


@pytest.mark.parametrize("func", ["model_fields", "model_fields_flat"])
def test_query_refuses_decorated_abc_class_before_lookup(namespace, func):
    class Shape(abc.ABC):
        x = bases.Field()

    M = md.model(Shape)
    assert type(M) is type
    registry = {Shape: "never read", M: "read"}
    namespace._fields = namespace._flat_fields = registry
    assert getattr(md, func)(M) == "read"
    with pytest.raises(TypeError, match=r"got ABCMeta\)$"):
        getattr(md, func)(Shape)


@pytest.mark.parametrize("func", ["model_fields", "model_fields_flat"])
def test_query_none_reaches_registry(namespace, func):
    with pytest.raises(TypeError) as info:
        getattr(md, func)(None)
    assert not str(info.value).startswith("Argument")
    assert "weak reference" in str(info.value)

    namespace._fields = namespace._flat_fields = {None: "found"}
    assert getattr(md, func)(None) == "found"


@pytest.mark.parametrize("func", ["model_fields", "model_fields_flat"])
def test_query_unregistered_class_raises_key_error(func):
    class Decorated:
        x = bases.Field()

    M = md.model(Decorated)
    Sub = type("Sub", (M,), {})
    for cls in (Decorated, Sub, type):
        with pytest.raises(KeyError):
            getattr(md, func)(cls)


@pytest.mark.parametrize("func", ONE_ARGUMENT_FUNCTIONS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly one argument (0 given)"),
        ((1, 2), {}, "{}() takes exactly one argument (2 given)"),
        ((), {"obj": 1}, "{}() takes no keyword arguments"),
        ((1,), {"extra": 1}, "{}() takes no keyword arguments"),
    ],
    ids=["none", "two", "keyword-only", "positional-and-keyword"],
)
def test_one_argument_functions_check_arguments(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(md, func)(*args, **kwargs)
    assert str(info.value) == message.format(func)


def test_empty_keyword_unpacking_is_accepted():
    M, _ = make_model()
    inst = bare(M, {"x": 1}, {})
    assert md.model_fields(M, **{}) is md.model_fields(M)
    assert md.model_fields_flat(M, **{}) is md.model_fields_flat(M)
    assert md.raw(inst, **{}) is inst._data
    assert md.dumps(inst, **{}) == '{"x": 1}'


# --- raw / dumps ----------------------------------------------------------------------


def test_raw_returns_the_value_dict_itself():
    M, _ = make_model()
    data = {"x": 1, "extra": [1]}
    inst = bare(M, data, {"p": "compound"})
    assert md.raw(inst) is data
    md.raw(inst)["x"] = 5
    assert inst._data["x"] == 5


def test_raw_takes_any_object_with_data():
    class Loose:
        _data = "anything"

    assert md.raw(Loose()) == "anything"


def test_raw_without_data():
    M, _ = make_model()
    with pytest.raises(AttributeError):
        md.raw(M.__new__(M))  # storage slot never set
    with pytest.raises(AttributeError):
        md.raw(object())

    class Failing:
        @property
        def _data(self):
            raise LookupError("no storage")

    with pytest.raises(LookupError, match="no storage"):
        md.raw(Failing())


@pytest.mark.parametrize(
    "data, text",
    [
        ({}, "{}"),
        ({"b": 1, "a": [1, 2.5, None, True]}, '{"b": 1, "a": [1, 2.5, null, true]}'),
        ({"\u00e9": "\u00fc\u4e2d", "n": {"k": "v"}}, '{"\\u00e9": "\\u00fc\\u4e2d", "n": {"k": "v"}}'),
        ({1: "int key"}, '{"1": "int key"}'),
    ],
    ids=["empty", "order-and-scalars", "non-ascii", "int-key"],
)
def test_dumps_uses_default_json_encoding(data, text):
    M, _ = make_model()
    inst = bare(M, data, {"p": "never serialised"})
    assert md.dumps(inst) == text
    assert md.dumps(inst) == json.dumps(data)


def test_dumps_unencodable_value():
    M, _ = make_model()
    with pytest.raises(TypeError, match="not JSON serializable"):
        md.dumps(bare(M, {"x": object()}, {}))


def test_dumps_uses_current_raw_and_json(namespace):
    calls = []

    def fake_dumps(*args, **kwargs):
        calls.append((args, kwargs))
        return "text"

    seen = []
    namespace.raw = lambda obj: seen.append(obj) or [obj.tag]
    obj = type("Tagged", (), {"tag": "t", "_data": {}})()
    assert md.dumps(obj) == '["t"]'
    assert seen == [obj]

    namespace.json = type("FakeJson", (), {"dumps": staticmethod(fake_dumps)})()
    assert md.dumps(obj) == "text"
    assert calls == [((["t"],), {})]


# --- registry lifetime --------------------------------------------------------------------


def test_registries_drop_collected_model():
    name = "Ephemeral_%d" % id(object())
    decl = bases.Field()
    M = md.model(type(name, (), {"x": decl, "p": bases.ProxyField(lambda v: (v, v))}))
    assert M in md._fields and M in md._flat_fields

    class Plain:
        pass

    ref, control = weakref.ref(M), weakref.ref(Plain)
    del M, Plain
    gc.collect()
    if control() is not None:
        # Seen on free-threaded 3.13 once any other thread has run.
        pytest.skip("the interpreter did not collect even a plain class")
    assert ref() is None
    for registry in (md._fields, md._flat_fields):
        assert all(cls.__name__ != name for cls in list(registry.keys()))
    assert decl.name == "x"


# --- the declaration protocol of the sibling module ---------------------------------------


@pytest.mark.parametrize(
    "own, defaults, key, expected",
    [
        ({"default": 1}, {"default": 2}, "default", 1),
        ({}, {"default": 2}, "default", 2),
        ({"optional": True}, {}, "optional", True),
        ({}, {"optional": "model"}, "optional", "model"),
        ({}, {}, "optional", False),
        ({}, None, "optional", False),
        ({"optional": None}, {"optional": True}, "optional", None),
    ],
)
def test_declaration_item_lookup(own, defaults, key, expected):
    decl = bases.Field(**own)
    decl.metadata_defaults = defaults
    assert decl[key] == expected
    assert type(decl[key]) is type(expected)


@pytest.mark.parametrize("defaults", [{}, None, {"optional": True}])
def test_declaration_item_lookup_missing_key(defaults):
    decl = bases.Field(optional=True)
    decl.metadata_defaults = defaults
    with pytest.raises(KeyError) as info:
        decl["factory"]
    assert info.value.args == ("factory",)


def test_model_metadata_reaches_declaration_items():
    M, (x, p, m, y) = make_model(default=0, optional=True)
    for decl in (x, p, m, y):
        assert decl["default"] == 0
        assert decl["optional"] is True
