"""Leaks one reference per run on purpose: the leak hunt (scripts/check_leaks.sh) must
report it."""

import ctypes

KEPT = object()


def test_planted_leak():
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(KEPT))
