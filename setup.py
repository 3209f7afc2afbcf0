"""Build of the native extension; the metadata lives in pyproject.toml.

Set TESSARIL_SANITIZE=address,undefined to build with sanitizers, and
TESSARIL_DEBUG=1 for an unoptimised build with assertions.
"""
import glob
import os

from setuptools import Extension, setup

sources = sorted(glob.glob("src/tessaril/model_decorator/*.cpp"))
headers = sorted(glob.glob("src/tessaril/model_decorator/*.hpp"))

compile_args = ["-std=c++17", "-Wall", "-Wextra", "-Wno-missing-field-initializers",
                "-Wno-cast-function-type", "-fno-strict-aliasing"]
link_args = []

if os.environ.get("TESSARIL_DEBUG"):
    compile_args += ["-O0", "-g3", "-UNDEBUG"]
else:
    compile_args += ["-O2"]

sanitize = os.environ.get("TESSARIL_SANITIZE")
if sanitize:
    flag = "-fsanitize=" + sanitize
    compile_args += [flag, "-fno-omit-frame-pointer", "-g"]
    link_args += [flag]

setup(
    ext_modules=[
        Extension(
            "tessaril.model_decorator",
            sources=sources,
            depends=headers,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
)
