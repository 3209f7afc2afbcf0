"""Build of the native extension; the metadata lives in pyproject.toml.

Set TESSARIL_SANITIZE=address,undefined to build with sanitizers, and
TESSARIL_DEBUG=1 for an unoptimised build with assertions.
"""
import glob
import os
import shutil
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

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



class checked_build_ext(build_ext):
    """Names the missing piece before compiling, instead of a compiler trace."""

    def build_extensions(self):
        include = sysconfig.get_paths()["include"]
        if not os.path.exists(os.path.join(include, "Python.h")):
            raise SystemExit(
                "tessaril: the interpreter's C headers are missing (no Python.h in %s); "
                "install the development files for this Python (Debian: python3-dev)" % include
            )
        for attr in ("compiler_so", "compiler_cxx"):
            command = getattr(self.compiler, attr, None)
            if command and not shutil.which(command[0]):
                raise SystemExit(
                    "tessaril: no C/C++ compiler found (%r is not on PATH); install g++ "
                    "(Debian: build-essential) or set CC and CXX" % command[0]
                )
        super().build_extensions()


setup(
    cmdclass={"build_ext": checked_build_ext},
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
