"""Passes on a normal build; on a build with a planted fault in raw() (see
native/shared/plant.hpp) the sanitizer or valgrind must report it."""

from tessaril.fields.bases import Field
from tessaril.model_decorator import dumps, model, raw


def test_raw_and_dumps():
    M = model(type("M", (), {"x": Field(int)}))
    data = {"x": "1"}
    m = M(data)
    assert raw(m) is data
    assert dumps(m) == '{"x": 1}'
