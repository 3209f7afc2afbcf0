"""What the test suite and the benchmarks both compare the native engine with.

``reference.purepython`` is the engine's design written in plain Python: the tests run
their behaviour tables and the differential fuzz on it beside the native module, and the
benchmarks time it as the ``purepython`` row.  It sits beside ``tests/`` and
``benchmarks/`` (and is shipped in the sdist) so that both import it by name, from the
checkout or from an unpacked sdist, with the project's root on ``sys.path`` (as
``python -m pytest`` and ``python -m benchmarks`` run from the root put it).
"""
