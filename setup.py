"""Build of the native extension; the metadata lives in pyproject.toml.

Set TESSARIL_SANITIZE=address,undefined to build with sanitizers,
TESSARIL_DEBUG=1 for an unoptimised build that keeps its symbols and checks
its assertions (debug.hpp), and TESSARIL_PLANT=<kind> to plant a fault for
the hardening scripts' self-tests.
"""
import glob
import os
import shutil
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

cpp = "src/tessaril/model_decorator/"
declarations = [cpp + "declarations.cpp"]
sources = sorted(set(glob.glob(cpp + "*.cpp")) - set(declarations))
headers = sorted(glob.glob(cpp + "*.hpp"))

# Only the module's init function is exported.
compile_args = ["-std=c++17", "-Wall", "-Wextra", "-Wno-missing-field-initializers",
                "-Wno-cast-function-type", "-fno-strict-aliasing", "-fvisibility=hidden",
                "-fvisibility-inlines-hidden",
                # The sized operator delete needs a newer C++ runtime than the
                # manylinux2014 wheel tag allows.
                "-fno-sized-deallocation"]
link_args = []

# Debug builds keep their symbols and check the invariants of debug.hpp.
# The level comes last, so it overrides the interpreter's own flags.
debug = bool(os.environ.get("TESSARIL_DEBUG"))
if debug:
    compile_args += ["-O0", "-g3", "-UNDEBUG", "-DTS_DEBUG"]
else:
    # Functions start on a cache line: plain -O3 placed the field read
    # path so that it ran a third slower than at -O2 (same instructions).
    compile_args += ["-O3", "-falign-functions=64"]

# A fault planted on purpose (src/tessaril/model_decorator/plant.hpp), for the
# self-tests of the hardening scripts only.
plant = os.environ.get("TESSARIL_PLANT")
if plant:
    compile_args += ["-DTS_PLANT_" + plant.upper().replace("-", "_")]

sanitize = os.environ.get("TESSARIL_SANITIZE")
if sanitize:
    flag = "-fsanitize=" + sanitize
    compile_args += [flag, "-fno-omit-frame-pointer", "-g"]
    link_args += [flag]

# A release build is stripped; builds asked for with debug information keep it.
if not (debug or sanitize or "-g" in os.environ.get("CFLAGS", "").split()):
    link_args += ["-s"]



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
        ),
        # The native field declarations, re-exported by tessaril.fields.bases.
        Extension(
            "tessaril.fields._bases",
            sources=declarations,
            depends=headers,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        ),
    ],
)
