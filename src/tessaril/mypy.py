"""A mypy plugin for ``tessaril.model`` classes: checked constructors and ``replace``.

Enable it in the mypy configuration::

    [mypy]
    plugins = tessaril.mypy

(``plugins = ["tessaril.mypy"]`` under ``[tool.mypy]`` in pyproject.toml).  For every
class decorated with ``tessaril.model`` (or ``tessaril.model_decorator.model``) whose
body does not define ``__init__`` itself, the plugin gives the class:

* ``__init__(self, __data: Dict[str, Any] = ..., *, <field>: <type> = ..., ...)``: the
  positional dict, then one keyword per field, and per component of a multi-field.
  A keyword's type is what the field's cast accepts (its first parameter; for a class,
  the first parameter of its constructor; for an overloaded callable, the union of the
  overloads' first parameters), ``Optional`` of it for an optional field.  A field
  without a cast takes what its factory returns, or ``Any``;
* a check, at each call without the positional dict and without ``*``/``**``
  arguments, that every required field is given: a field is required unless it has a
  ``default``, a ``factory`` or ``optional`` that is not the literal ``False``
  (multi-fields and their components are never required: either may stand for the
  other);
* ``__replace__(self, *, <field>: <type> = ...)`` returning the class, and the same
  keywords for ``tessaril.replace(instance, ...)``.

The fields of ``tessaril.model`` bases come first, as they do at run time.  A field whose
declaration is not a call of ``Field``, ``ProxyField``, ``MultiField`` or a subclass of
them is taken as a keyword of type ``Any``.  The read type of ``Field(factory=f)``
without a cast becomes what ``f`` returns (``Optional`` of it when optional).
"""

from typing import Any, Callable, Dict, List, Optional
from typing import Type as TypingType

from mypy.erasetype import erase_typevars
from mypy.errorcodes import ARG_TYPE, CALL_ARG
from mypy.nodes import (
    ARG_NAMED_OPT,
    ARG_OPT,
    ARG_POS,
    ARG_STAR,
    ARG_STAR2,
    Argument,
    AssignmentStmt,
    CallExpr,
    Decorator,
    Expression,
    FuncDef,
    ListExpr,
    NameExpr,
    OverloadedFuncDef,
    PlaceholderNode,
    RefExpr,
    StrExpr,
    TupleExpr,
    TypeInfo,
    Var,
)
from mypy.plugin import ClassDefContext, FunctionContext, Plugin
from mypy.plugins.common import add_method_to_class, deserialize_and_fixup_type
from mypy.typeops import make_simplified_union
from mypy.types import (
    AnyType,
    CallableType,
    Instance,
    NoneType,
    Overloaded,
    Type,
    TypeOfAny,
    UnionType,
    get_proper_type,
)

DECORATORS = frozenset(("tessaril.model", "tessaril._model.model", "tessaril.model_decorator.model"))
FIELD = "tessaril.fields.bases.Field"
PROXY_FIELD = "tessaril.fields.bases.ProxyField"
MULTI_FIELD = "tessaril.fields.bases.MultiField"
REPLACE = frozenset(("tessaril.replace", "tessaril._model.replace"))
KEY = "tessaril"


def _unready(typ: Type) -> bool:
    """Whether a type still holds a name the semantic analysis has not bound: such a name
    prints with a trailing "?" (a walk with mypy's type visitors would be tied to one
    release: compiled releases do not let them be subclassed)."""
    return "?" in str(typ)


def _any() -> Type:
    return AnyType(TypeOfAny.special_form)


def _argument(call: CallExpr, name: str, position: Optional[int]) -> Optional[Expression]:
    for index, (kind, arg_name) in enumerate(zip(call.arg_kinds, call.arg_names)):
        if arg_name == name:
            return call.args[index]
    if position is not None:
        positional = [a for a, k, n in zip(call.args, call.arg_kinds, call.arg_names) if k == ARG_POS and n is None]
        if len(positional) > position:
            return positional[position]
    return None


def _signature_of(expr: Expression) -> Any:
    """The callable type of what ``expr`` names, '' for a name not bound yet, or None."""
    if not isinstance(expr, RefExpr):
        return None
    node = expr.node
    if isinstance(node, PlaceholderNode):
        return ""
    if isinstance(node, Decorator):
        node = node.func if not node.decorators else node.var
    if isinstance(node, (FuncDef, OverloadedFuncDef, Var)):
        return get_proper_type(node.type) if node.type is not None else None
    if isinstance(node, TypeInfo):
        return node
    return None


def _constructor(info: TypeInfo) -> Optional[Type]:
    """The signature of the constructor of class ``info`` without its first parameter."""
    for klass in info.mro:
        if klass.fullname == "builtins.object":
            return None
        for name in ("__new__", "__init__"):
            node = klass.names.get(name)
            if node is None or node.node is None:
                continue
            typ = get_proper_type(getattr(node.node, "type", None))
            if isinstance(typ, CallableType):
                return typ.copy_modified(
                    arg_types=typ.arg_types[1:], arg_kinds=typ.arg_kinds[1:], arg_names=typ.arg_names[1:]
                )
            if isinstance(typ, Overloaded):
                return Overloaded(
                    [
                        item.copy_modified(
                            arg_types=item.arg_types[1:], arg_kinds=item.arg_kinds[1:], arg_names=item.arg_names[1:]
                        )
                        for item in typ.items
                    ]
                )
            return None
    return None


def _first_parameter(typ: Type) -> Type:
    typ = get_proper_type(typ)
    if isinstance(typ, Overloaded):
        return make_simplified_union([_first_parameter(item) for item in typ.items])
    if isinstance(typ, CallableType):
        for kind, arg in zip(typ.arg_kinds, typ.arg_types):
            if kind in (ARG_POS, ARG_OPT, ARG_STAR):
                return erase_typevars(arg)
    return _any()


def _accepted(expr: Optional[Expression]) -> Optional[Type]:
    """What the cast ``expr`` accepts; None when its type is not known yet."""
    if expr is None:
        return _any()
    found = _signature_of(expr)
    if found == "":
        return None
    if isinstance(found, TypeInfo):
        found = _constructor(found)
    if not isinstance(found, (CallableType, Overloaded)):
        return _any()
    if _unready(found):
        return None
    return _first_parameter(found)


def _returned(expr: Expression) -> Optional[Type]:
    """What the factory ``expr`` returns; None when its type is not known yet."""
    found = _signature_of(expr)
    if found == "":
        return None
    if isinstance(found, TypeInfo):
        return Instance(found, [_any()] * len(found.defn.type_vars))
    if isinstance(found, Overloaded):
        found = found.items[0]
    if not isinstance(found, CallableType):
        return _any()
    if _unready(found):
        return None
    return erase_typevars(found.ret_type)


def _is_field_class(info: TypeInfo) -> Optional[str]:
    names = [klass.fullname for klass in info.mro]
    for kind in (MULTI_FIELD, PROXY_FIELD, FIELD):
        if kind in names:
            return kind
    return None


def _optional(call: CallExpr) -> bool:
    value = _argument(call, "optional", None)
    return value is not None and not (isinstance(value, NameExpr) and value.fullname == "builtins.False")


def _declared(call: CallExpr, kind: str) -> Optional[List[Dict[str, Any]]]:
    """The keywords one declaration gives: [{name-less entry, then components}]."""
    position = {FIELD: 0, PROXY_FIELD: 0, MULTI_FIELD: 2}[kind]
    cast = _argument(call, "cast", position)
    factory = _argument(call, "factory", None)
    if cast is None and factory is not None:
        typ = _returned(factory)
    else:
        typ = _accepted(cast)
    if typ is None:
        return None
    optional = _optional(call)
    if optional:
        # Not simplified: mypy 1.4's semantic analysis simplifies without strict
        # optional, dropping the None.
        typ = UnionType.make_union([typ, NoneType()])
    required = not (
        optional or factory is not None or _argument(call, "default", None) is not None or kind == MULTI_FIELD
    )
    entries = [{"type": typ, "required": required}]
    if kind == MULTI_FIELD:
        components = _argument(call, "components", 0)
        if isinstance(components, (TupleExpr, ListExpr)):
            for item in components.items:
                if isinstance(item, StrExpr):
                    entries.append({"name": item.value, "type": _any(), "required": False})
    return entries


def _class_fields(ctx: ClassDefContext) -> Optional[Dict[str, Dict[str, Any]]]:
    """The keywords of the decorated class, inherited ones first; None to wait."""
    fields: Dict[str, Dict[str, Any]] = {}
    for base in reversed(ctx.cls.info.mro[1:]):
        for entry in base.metadata.get(KEY, {}).get("fields", []):
            fields[entry["name"]] = {
                "type": deserialize_and_fixup_type(entry["type"], ctx.api),
                "required": entry["required"],
            }
    for statement in ctx.cls.defs.body:
        if not (
            isinstance(statement, AssignmentStmt)
            and len(statement.lvalues) == 1
            and isinstance(statement.lvalues[0], NameExpr)
        ):
            continue
        name = statement.lvalues[0].name
        call = statement.rvalue
        if not (isinstance(call, CallExpr) and isinstance(call.callee, RefExpr)):
            continue
        callee = call.callee.node
        if isinstance(callee, PlaceholderNode):
            return None
        kind = _is_field_class(callee) if isinstance(callee, TypeInfo) else None
        if kind is None:
            if isinstance(callee, TypeInfo):
                continue
            entries: Optional[List[Dict[str, Any]]] = [{"type": _any(), "required": False}]
        else:
            entries = _declared(call, kind)
        if entries is None:
            return None
        fields[name] = entries[0]
        for entry in entries[1:]:
            fields.setdefault(entry["name"], entry)
    return fields


def _keywords(fields: Dict[str, Dict[str, Any]]) -> List[Argument]:
    return [Argument(Var(name, entry["type"]), entry["type"], None, ARG_NAMED_OPT) for name, entry in fields.items()]


def _decorated(ctx: ClassDefContext) -> bool:
    info = ctx.cls.info
    fields = _class_fields(ctx)
    if fields is None:
        if not ctx.api.final_iteration:
            return False
        fields = {}
    info.metadata[KEY] = {
        "fields": [
            {"name": name, "type": entry["type"].serialize(), "required": entry["required"]}
            for name, entry in fields.items()
        ]
    }
    own = info.names.get("__init__")
    if own is None or own.plugin_generated:
        data = Argument(
            Var("__data", ctx.api.named_type("builtins.dict", [ctx.api.named_type("builtins.str"), _any()])),
            ctx.api.named_type("builtins.dict", [ctx.api.named_type("builtins.str"), _any()]),
            None,
            ARG_OPT,
        )
        add_method_to_class(ctx.api, ctx.cls, "__init__", [data] + _keywords(fields), NoneType())
    else:
        info.metadata[KEY]["own_init"] = True
    own = info.names.get("__replace__")
    if own is None or own.plugin_generated:
        add_method_to_class(
            ctx.api, ctx.cls, "__replace__", _keywords(fields), Instance(info, [_any()] * len(info.defn.type_vars))
        )
    return True


def _required_given(ctx: FunctionContext, info: TypeInfo) -> Type:
    """A call without the positional dict and without unpacking names every required field."""
    kinds = [kind for group in ctx.arg_kinds for kind in group]
    if ARG_STAR in kinds or ARG_STAR2 in kinds or (ctx.args and ctx.args[0]):
        return ctx.default_return_type
    given = {name for group in ctx.arg_names for name in group if name}
    missing = [
        entry["name"] for entry in info.metadata[KEY]["fields"] if entry["required"] and entry["name"] not in given
    ]
    if missing:
        ctx.api.fail(
            'Missing named argument%s %s for "%s"'
            % ("s" if len(missing) > 1 else "", ", ".join('"%s"' % name for name in missing), info.name),
            ctx.context,
            code=CALL_ARG,
        )
    return ctx.default_return_type


def _replace(ctx: FunctionContext) -> Type:
    """``replace(instance, **changes)``: the changes are checked like the class's keywords."""
    if not ctx.arg_types or not ctx.arg_types[0]:
        return ctx.default_return_type
    target = get_proper_type(ctx.arg_types[0][0])
    if not isinstance(target, Instance) or KEY not in target.type.metadata:
        return ctx.default_return_type
    method = target.type.get_method("__replace__")
    signature = get_proper_type(method.type) if method is not None else None
    if not isinstance(signature, CallableType):
        return ctx.default_return_type
    types = dict(zip(signature.arg_names, signature.arg_types))
    for names, kinds, values, exprs in zip(ctx.arg_names[1:], ctx.arg_kinds[1:], ctx.arg_types[1:], ctx.args[1:]):
        for name, kind, value, expr in zip(names, kinds, values, exprs):
            if kind == ARG_STAR2 or name is None:
                continue
            if name not in types:
                ctx.api.fail(
                    'Unexpected keyword argument "%s" for "replace" of "%s"' % (name, target.type.name),
                    expr,
                    code=CALL_ARG,
                )
            else:
                ctx.api.check_subtype(
                    value,
                    types[name],
                    expr,
                    'Argument "%s" to "replace" of "%s" has incompatible type' % (name, target.type.name),
                    "got",
                    "expected",
                    code=ARG_TYPE,
                )
    return ctx.default_return_type


def _factory_read_type(ctx: FunctionContext) -> Type:
    """``Field(factory=f)`` without a cast reads as what ``f`` returns."""
    names = ctx.callee_arg_names
    if "cast" not in names or "factory" not in names:
        return ctx.default_return_type
    if ctx.arg_types[names.index("cast")] or not ctx.arg_types[names.index("factory")]:
        return ctx.default_return_type
    made = get_proper_type(ctx.default_return_type)
    factory = get_proper_type(ctx.arg_types[names.index("factory")][0])
    if isinstance(factory, Overloaded):
        factory = factory.items[0]
    if not isinstance(made, Instance) or not isinstance(factory, CallableType) or len(made.args) != 1:
        return ctx.default_return_type
    value = erase_typevars(factory.ret_type)
    optional = ctx.args[names.index("optional")] if "optional" in names else []
    if optional and not (isinstance(optional[0], NameExpr) and optional[0].fullname == "builtins.False"):
        value = make_simplified_union([value, NoneType()])
    return made.copy_modified(args=[value])


class TessarilPlugin(Plugin):  # type: ignore[misc]
    def get_class_decorator_hook_2(self, fullname: str) -> Optional[Callable[[ClassDefContext], bool]]:
        return _decorated if fullname in DECORATORS else None

    def get_function_hook(self, fullname: str) -> Optional[Callable[[FunctionContext], Type]]:
        if fullname in REPLACE:
            return _replace
        if fullname == FIELD:
            return _factory_read_type
        node = self.lookup_fully_qualified(fullname)
        if node is not None and isinstance(node.node, TypeInfo):
            info = node.node
            data = info.metadata.get(KEY)
            if data is not None and not data.get("own_init"):
                return lambda ctx: _required_given(ctx, info)
        return None


def plugin(version: str) -> TypingType[Plugin]:
    """mypy's entry point: the plugin class, whatever the mypy release."""
    return TessarilPlugin
