"""Build of the two native modules and the licence metadata; the rest of the
metadata lives in pyproject.toml.

The C++ sources sit outside the import path: native/model_decorator/ (the
engine, tessaril.model_decorator), native/fields_bases/ (the declarations,
tessaril.fields._bases) and native/shared/ (what both include).  The units of
a module compile in parallel (TESSARIL_JOBS, default: the CPUs).

Build switches (environment variables), one flavour each:
  TESSARIL_DEBUG=1            unoptimised, symbols kept, assertions on (debug.hpp)
  TESSARIL_SANITIZE=address,undefined | thread
                              sanitizer builds (scripts/check_asan.sh, check_tsan.sh)
  TESSARIL_PLANT=<kind>       a fault planted on purpose (native/shared/plant.hpp), for
                              the check scripts' self-tests only
  CFLAGS=-g                   a release build that keeps its debug information
scripts/build.py builds any flavour once per interpreter and keeps it.
"""

import concurrent.futures
import glob
import os
import shutil
import sysconfig

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

shared = "native/shared"
engine = "native/model_decorator"
declarations = "native/fields_bases"
headers = sorted(glob.glob("native/*/*.hpp"))

# Only the modules' init functions are exported.
compile_args = [
    "-std=c++17",
    "-Wall",
    "-Wextra",
    "-Wno-missing-field-initializers",
    "-Wno-cast-function-type",
    "-fno-strict-aliasing",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    # The sized operator delete needs a newer C++ runtime than the
    # manylinux2014 wheel tag allows.
    "-fno-sized-deallocation",
]
link_args = []
CXX_ONLY = {"-std=c++17", "-fvisibility-inlines-hidden", "-fno-sized-deallocation"}

# Debug builds keep their symbols and check the invariants of debug.hpp.
# The level comes last, so it overrides the interpreter's own flags.
debug = bool(os.environ.get("TESSARIL_DEBUG"))
if debug:
    compile_args += ["-O0", "-g3", "-UNDEBUG", "-DTS_DEBUG"]
else:
    # Functions start on a cache line: plain -O3 placed the field read
    # path so that it ran a third slower than at -O2 (same instructions).
    # Warnings are errors: a release build is what users get.
    compile_args += ["-O3", "-falign-functions=64", "-Werror"]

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


def parallel_compile(
    self,
    sources,
    output_dir=None,
    macros=None,
    include_dirs=None,
    debug=0,
    extra_preargs=None,
    extra_postargs=None,
    depends=None,
):
    """CCompiler.compile, one source per worker: the units are independent."""
    macros, objects, extra_postargs, pp_opts, build = self._setup_compile(
        output_dir, macros, include_dirs, sources, depends, extra_postargs
    )
    cc_args = self._get_cc_args(pp_opts, debug, extra_preargs)

    def one(obj):
        src, ext = build[obj]
        # A C unit (one that reads the interpreter's C-only headers) gets the
        # flags without those that only C++ takes.
        post = [a for a in extra_postargs if a not in CXX_ONLY] if ext == ".c" else extra_postargs
        self._compile(obj, src, ext, cc_args, post, pp_opts)

    jobs = int(os.environ.get("TESSARIL_JOBS") or os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
        list(pool.map(one, objects))
    return objects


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
        self.compiler.compile = parallel_compile.__get__(self.compiler)
        super().build_extensions()


def extension(name, folder):
    return Extension(
        name,
        sources=sorted(glob.glob(folder + "/*.cpp") + glob.glob(folder + "/*.c")),
        include_dirs=[folder, shared],
        depends=headers,
        language="c++",
        extra_compile_args=compile_args,
        extra_link_args=link_args,
    )


# The licence as an SPDX expression (License-Expression) needs setuptools 77+;
# the older ones that Python 3.7 and 3.8 are left with know only the free
# text (License:) and reject a string project.license, so pyproject.toml
# leaves the licence dynamic and it is set here.  (No licence classifier: 77+
# refuses one beside an expression.)
if int(setuptools.__version__.split(".")[0]) >= 77:
    licence = {"license_expression": "MIT"}
else:
    licence = {"license": "MIT"}

setup(
    # Named rather than left to the default patterns: setuptools 77+ then
    # reports the file missing (a deprecation now, an error later).
    license_files=["LICENSE"],
    **licence,
    cmdclass={"build_ext": checked_build_ext},
    ext_modules=[
        extension("tessaril.model_decorator", engine),
        # The native field declarations, re-exported by tessaril.fields.bases.
        extension("tessaril.fields._bases", declarations),
    ],
)
