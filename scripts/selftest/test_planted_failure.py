"""A test that fails on purpose: a hardening check run on it must report failure.

Marked as the fault-injection tests are, since that check selects its tests by
marker whatever path it is given."""

import pytest


@pytest.mark.fault_injection
def test_planted_failure():
    assert 1 + 1 == 3, "planted failure"
