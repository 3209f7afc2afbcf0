"""The field declarations as plain Python classes: the reference that the native ones in
tessaril.fields.bases are checked against (tests/test_declarations.py)."""

_OPTIONAL = "optional"


def _identity(value):
    return value


class Field:
    """A basic field.

    ``Field(cast=int, default=0)``, ``Field(cast=str, optional=True)``,
    ``Field(factory=list)``.  Every keyword argument other than ``cast`` is
    kept in the declaration's own ``metadata`` dict; the keys the decorator
    understands are ``default`` (a raw value, cast at every construction),
    ``factory`` (a callable of no arguments whose result is cast) and
    ``optional`` (a field that may be left out; it then reads as ``None``).

    ``decl[key]`` looks in the declaration's own metadata first, then in the
    model's keyword metadata (``metadata_defaults``, set by the decorator),
    and for ``"optional"`` falls back to ``False``; any other missing key
    raises :class:`KeyError`.
    """

    def __init__(self, cast=_identity, **metadata):
        if not callable(cast):
            raise TypeError("cast must be callable, not %r" % (cast,))
        self.cast = cast
        self.metadata = metadata
        self.metadata_defaults = {}
        self.name = None

    def __getitem__(self, key):
        if key in self.metadata:
            return self.metadata[key]
        defaults = self.metadata_defaults
        if defaults is not None and key in defaults:
            return defaults[key]
        if key == _OPTIONAL:
            return False
        raise KeyError(key)

    def _describe(self):
        parts = []
        if self.cast is not _identity:
            parts.append("cast=%s" % getattr(self.cast, "__qualname__", repr(self.cast)))
        parts.extend("%s=%r" % item for item in self.metadata.items())
        return parts

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(self._describe()))


class ProxyField(Field):
    """A compound field.

    ``cast`` takes the raw input and returns ``(compound, stored)``: the
    compound value is what the attribute reads, the stored value is what the
    instance's value dictionary (``raw``/``dumps``) keeps.

    ``fields`` optionally names the sub-fields the compound value is made
    of, as a dict of sub-field name to declaration; :meth:`flat_fields`
    reports them under ``<attribute name>_<sub-field name>``.
    """

    def __init__(self, cast, fields=None, **metadata):
        super().__init__(cast, **metadata)
        self.fields = dict(fields or {})

    def flat_fields(self, prefix):
        """Return the sub-fields keyed by their prefixed (flattened) names."""
        # A loop, not a dict comprehension: CPython 3.11.2 aborts when an
        # allocation fails inside the comprehension's frame.
        flat = {}
        for key, decl in self.fields.items():
            flat["%s_%s" % (prefix, key)] = decl
        return flat


class MultiField(Field):
    """A multi-field over several stored keys.

    ``components`` is the sequence of keys of the value dictionary that the
    field stands for.  ``proxy(data, value)`` receives the instance's value
    dictionary itself and either the list of component values (when all of
    them were given) or the cast of a value given under the field's own
    name; it returns the compound value the attribute reads, and may write
    the component values into ``data``.
    """

    def __init__(self, components, proxy, cast=_identity, **metadata):
        super().__init__(cast, **metadata)
        if not callable(proxy):
            raise TypeError("proxy must be callable, not %r" % (proxy,))
        self._components = tuple(components)
        self.proxy = proxy

    def components(self):
        """Return the component keys, in order."""
        return self._components

    def _describe(self):
        return ["components=%r" % (self._components,)] + super()._describe()
