"""Benchmarks of tessaril against a pure-Python rendering of the same design and its peers.

Run from the repository root, with tessaril installed::

    python -m benchmarks                 # full run, results in benchmarks/results/<python>.json
    python -m benchmarks --quick         # smoke run
    python -m benchmarks --only tessaril,purepython --workloads 1,6 --chart chart.png

Implementations: ``tessaril`` (the extension), ``purepython`` (``reference/purepython.py``),
``slots`` (a hand-written ``__slots__`` class), ``dataclasses``, ``attrs``, ``pydantic`` and
``msgspec``; the last three come from ``benchmarks/requirements.txt``.  One that cannot be
imported is reported as absent.  Workload 14 is the airport table of the ``airportsdata``
package (also in the requirements); without it the workload is left out and the header says
why.
"""
