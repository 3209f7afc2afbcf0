"""Names of a package resolved on first use, from its submodules."""

import importlib


def lazy_exports(package, exports, namespace):
    """The module ``__getattr__`` and ``__dir__`` of ``package`` (its ``__name__``),
    whose ``exports`` map each name to the submodule that defines it; a name resolved
    once is kept in ``namespace`` (the package's globals)."""

    def __getattr__(name):
        module = exports.get(name)
        if module is None:
            raise AttributeError("module %r has no attribute %r" % (package, name))
        value = getattr(importlib.import_module("." + module, package), name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | set(exports))

    return __getattr__, __dir__
