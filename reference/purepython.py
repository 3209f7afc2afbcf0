"""The model decorator written in plain Python, as a user would have it without the extension.

Same design as ``tessaril.model_decorator``: the decorator sorts the class namespace into
tables, the generated ``__init__`` walks those tables applying each field's cast into the
caller's dict (which becomes the instance's ``_data``), and every field is read and written
through a Python-level descriptor that looks the value up in ``_data``.  It is the baseline
the benchmarks compare the extension with; it is kept straightforward on purpose, neither
slowed down nor hand-tuned.
"""

import json
import weakref

from tessaril.fields.bases import Field, MultiField, ProxyField

__all__ = ["model", "model_fields", "model_fields_flat", "raw", "dumps"]

_fields = weakref.WeakKeyDictionary()
_flat_fields = weakref.WeakKeyDictionary()


def model_fields(cls):
    return _fields[cls]


def model_fields_flat(cls):
    return _flat_fields[cls]


def raw(obj):
    return obj._data


def dumps(obj):
    return json.dumps(raw(obj))


def model(cls=None, **metadata):
    if cls is None:

        def capture(cls):
            return model(cls, **metadata)

        return capture

    def make_optional_cast(_c):
        def _cast(value):
            if value is None:
                return None
            return _c(value)

        return _cast

    namespace = cls.__dict__

    keys = set()
    fields = {}
    flat_fields = {}
    compounds = {}
    multi_fields = {}
    basic = {}
    casts = {}
    properties = {}
    methods = {}
    static_values = {}

    reserved = None  # the first of the instance storage's names met, refused once the body is read
    for name, value in namespace.items():
        # Compared by content, as the engine does: a key's own __eq__ is not asked.
        if reserved is None and isinstance(name, str) and str.__str__(name) in ("_data", "_compounds"):
            reserved = name
        if isinstance(value, Field):
            casts[name] = value.cast
            fields[name] = value
            value.name = name
            value.metadata_defaults = metadata
            if value.metadata.get("optional", False):
                wrapper = make_optional_cast(value.cast)
                value.cast = wrapper
                casts[name] = wrapper
            if isinstance(value, ProxyField):
                keys.add(name)
                compounds[name] = value
                for sub_name, sub_field in value.flat_fields(prefix=name).items():
                    flat_fields[sub_name] = sub_field
            elif isinstance(value, MultiField):
                multi_fields[name] = value
            else:
                keys.add(name)
                basic[name] = value
                flat_fields[name] = value
        elif isinstance(value, property):
            keys.add(name)
            properties[name] = value
        elif callable(value) or isinstance(value, (classmethod, staticmethod)):
            keys.add(name)
            methods[name] = value
        elif name.startswith("__") or name.endswith("__"):
            continue
        else:
            keys.add(name)
            static_values[name] = value

    field_names = set(fields)
    multi_field_components = {}
    proxies = {}
    for name, field in multi_fields.items():
        components = field.components()
        if type(components) is not tuple:
            components = tuple(components)
        multi_field_components[name] = components
        for component in components:
            if component in keys:
                raise ValueError(
                    "Error creating model {} collision on key {} with field {}".format(cls.__name__, component, name)
                )
            keys.add(component)
            field_names.add(component)
        proxies[name] = field.proxy
        keys.add(name)
    if reserved is not None:
        raise ValueError("Error creating model {} uses reserved name {}".format(cls.__name__, reserved))

    def field_property(_name, _cast, optional):
        if optional:

            class FieldProperty:
                def __get__(self, instance, objtype):
                    return instance._data.get(_name)

                def __set__(self, instance, value):
                    instance._data[_name] = _cast(value)
        else:

            class FieldProperty:
                def __get__(self, instance, objtype):
                    return instance._data[_name]

                def __set__(self, instance, value):
                    instance._data[_name] = _cast(value)

        return FieldProperty()

    class CompoundProperty:
        def __init__(self, name, field):
            self.name = name
            self.field = field

        def __get__(self, instance, objtype):
            return instance._compounds[self.name]

        def __set__(self, instance, value):
            compound, stored = casts[self.name](value)
            instance._compounds[self.name] = compound
            instance._data[self.name] = stored

    class MultiValueProperty:
        def __init__(self, name, field):
            self.name = name
            self.field = field

        def __get__(self, instance, objtype):
            return instance._compounds[self.name]

        def __set__(self, instance, value):
            instance._compounds[self.name] = proxies[self.name](instance._data, casts[self.name](value))

    def missing(name):
        return ValueError("Missing key [{}] to construct {}".format(name, cls.__name__))

    def __init__(self, *args, **kwargs):
        data = args[0] if args else {}
        self._data = data
        compound = {}
        self._compounds = compound
        if not isinstance(data, dict):
            raise ValueError("Unexpected parameter type for model construction")
        unexpected = set(data.keys()) - field_names
        if unexpected:
            raise ValueError("Unexpected key provided: {}".format(unexpected))

        for name, field in compounds.items():
            if name in kwargs:
                compound[name], data[name] = field.cast(kwargs.pop(name))
            elif data.get(name) is not None:
                compound[name], data[name] = field.cast(data[name])
            elif "default" in field.metadata:
                compound[name], data[name] = field.cast(field["default"])
            elif "factory" in field.metadata:
                compound[name], data[name] = field.cast(field["factory"]())
            elif field.metadata.get("optional", False):
                compound[name] = None
            else:
                raise missing(name)

        for name, field in multi_fields.items():
            _components = multi_field_components[name]
            if all(key in kwargs for key in _components):
                compound[name] = field.proxy(data, [kwargs.pop(key) for key in _components])
            elif name in kwargs:
                compound[name] = field.proxy(data, field.cast(kwargs.pop(name)))
            elif all(key in data for key in _components):
                compound[name] = field.proxy(data, [data[key] for key in _components])
            elif data.get(name) is not None:
                compound[name] = field.proxy(data, field.cast(data[name]))
            elif "default" in field.metadata:
                compound[name] = field.proxy(data, field.cast(field["default"]))
            elif "factory" in field.metadata:
                compound[name] = field.proxy(data, field.cast(field["factory"]()))
            elif field.metadata.get("optional", False):
                compound[name] = None
            else:
                raise missing(name)

        for name, field in basic.items():
            cast = casts[name]
            if name in kwargs:
                data[name] = cast(kwargs.pop(name))
            elif name in data:
                data[name] = cast(data[name])
            elif "default" in field.metadata:
                data[name] = cast(field["default"])
            elif "factory" in field.metadata:
                data[name] = cast(field["factory"]())
            elif field.metadata.get("optional", False):
                pass
            else:
                raise missing(name)

        if kwargs:
            raise ValueError("Unexpected key provided: {}".format(kwargs.keys()))

    def __eq__(self, other):
        if isinstance(other, dict):
            return self == self.__class__(**dict(other))
        for name in fields:
            print(name, getattr(self, name), getattr(other, name))
            if getattr(self, name) != getattr(other, name):
                print("false")
                return False
            print("true")
        return True

    # As if defined in the class body, as the names of the design say.
    __init__.__qualname__ = "model.<locals>.ModelClass.__init__"
    __eq__.__qualname__ = "model.<locals>.ModelClass.__eq__"
    ModelClass = type(
        "ModelClass",
        (),
        {
            "__module__": __name__,
            "__qualname__": "model.<locals>.ModelClass",
            "__slots__": ["_data", "_compounds"],
            "__init__": __init__,
            "__eq__": __eq__,
        },
    )
    ModelClass.__name__ = cls.__name__
    ModelClass.__doc__ = cls.__doc__
    try:
        cls.__annotations__
    except BaseException:  # any exception: the class simply has no annotations then
        pass
    else:
        ModelClass.__annotations__ = cls.__annotations__
    _fields[ModelClass] = fields
    _flat_fields[ModelClass] = flat_fields

    for name, field in compounds.items():
        setattr(ModelClass, name, CompoundProperty(name, field))
    for name, field in basic.items():
        setattr(ModelClass, name, field_property(name, field.cast, field["optional"]))
    for name, field in multi_fields.items():
        setattr(ModelClass, name, MultiValueProperty(name, field.cast))
    for table in (properties, methods, static_values):
        for name, value in table.items():
            setattr(ModelClass, name, value)
    return ModelClass
