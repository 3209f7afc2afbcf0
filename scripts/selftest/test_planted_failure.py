"""A test that fails on purpose: a hardening check run on it must report failure."""


def test_planted_failure():
    assert 1 + 1 == 3, "planted failure"
