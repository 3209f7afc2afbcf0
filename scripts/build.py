"""One build of the native modules per flavour and interpreter, kept and reused.

    python3 scripts/build.py --python PY --flavour FLAVOUR --out DIR

lays the package out in DIR (DIR/tessaril, for PYTHONPATH=DIR): this checkout's
Python files beside the native modules built for PY in FLAVOUR, and prints DIR.

Flavours: release (what a wheel holds), debug (assertions on, -O0), asan
(AddressSanitizer and UndefinedBehaviorSanitizer), tsan (ThreadSanitizer),
valgrind (the release build with its debug information).  TESSARIL_PLANT=<kind>
in the environment plants a fault on top (native/shared/plant.hpp), for the
checks' self-tests.

A build is kept under $TESSARIL_CACHE/builds (default ~/.cache/tessaril/builds),
keyed by everything it is made from: the native sources, setup.py and
pyproject.toml, the flavour and the interpreter (its version, build and
executable).  Any later call with the same key copies the kept modules, so every
check and self-test in a CI run builds each flavour once; a changed source makes
a new key.  The units compile in parallel.
"""

import argparse
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FLAVOURS = {
    "release": {},
    "debug": {"TESSARIL_DEBUG": "1"},
    "asan": {"TESSARIL_SANITIZE": "address,undefined"},
    "tsan": {"TESSARIL_SANITIZE": "thread"},
    "valgrind": {"CFLAGS": "-g"},
}
# What a build is made of, besides the interpreter and the flavour.
INPUTS = ["setup.py", "pyproject.toml", "native"]
# The rest of the package, copied from the checkout on every call.
PACKAGE = os.path.join("src", "tessaril")


def cache_root():
    base = os.environ.get("TESSARIL_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tessaril"
    )
    return os.path.join(base, "builds")


def input_files():
    for entry in INPUTS:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            yield entry
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                yield os.path.relpath(os.path.join(folder, name), ROOT)


def interpreter_identity(python):
    return subprocess.run(
        [
            python,
            "-c",
            "import sys, sysconfig; print(sys.version); print(sys.executable);"
            "print(sysconfig.get_config_var('EXT_SUFFIX')); print(sysconfig.get_config_var('CFLAGS'))",
        ],
        stdout=subprocess.PIPE,
        check=True,
        universal_newlines=True,
    ).stdout


def build_key(python, env):
    digest = hashlib.sha256()
    digest.update(interpreter_identity(python).encode())
    for name in sorted(env):
        digest.update(("%s=%s\n" % (name, env[name])).encode())
    for relative in input_files():
        digest.update(relative.encode() + b"\0")
        with open(os.path.join(ROOT, relative), "rb") as stream:
            digest.update(hashlib.sha256(stream.read()).digest())
    return digest.hexdigest()[:20]


def compile_into(python, env, target):
    """Builds the modules from a copy of the inputs; the built files land in `target`."""
    with tempfile.TemporaryDirectory(prefix="tessaril-build-") as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        for entry in INPUTS + ["README.md", "LICENSE", PACKAGE]:
            source = os.path.join(ROOT, entry)
            destination = os.path.join(tree, entry)
            if os.path.isdir(source):
                shutil.copytree(source, destination, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
            elif os.path.exists(source):
                shutil.copy2(source, destination)
        log = os.path.join(tmp, "build.log")
        build_env = dict(os.environ, **env)
        # Under a ThreadSanitizer interpreter the build's own compile threads
        # meet the interpreter's known internal races, and a report would fail
        # the build: the build is not what that check examines.
        tsan = build_env.get("TSAN_OPTIONS")
        build_env["TSAN_OPTIONS"] = (tsan + ":" if tsan else "") + "report_bugs=0:exitcode=0"
        with open(log, "w") as stream:
            status = subprocess.run(
                [
                    python,
                    "setup.py",
                    "-q",
                    "build_ext",
                    "--parallel",
                    "2",
                    "-b",
                    os.path.join(tmp, "lib"),
                    "-t",
                    os.path.join(tmp, "obj"),
                ],
                cwd=tree,
                env=build_env,
                stdout=stream,
                stderr=subprocess.STDOUT,
            ).returncode
        if status != 0:
            with open(log) as stream:
                sys.stderr.write(stream.read()[-6000:])
            raise SystemExit("build FAILED (%s, %s)" % (python, env or "release"))
        shutil.copytree(os.path.join(tmp, "lib"), target)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--flavour", choices=sorted(FLAVOURS), default="release")
    parser.add_argument("--out", required=True, help="the folder to lay the package out in (replaced)")
    args = parser.parse_args(argv)

    env = dict(FLAVOURS[args.flavour])
    plant = os.environ.get("TESSARIL_PLANT")
    if plant:
        env["TESSARIL_PLANT"] = plant
    key = build_key(args.python, env)
    kept = os.path.join(cache_root(), key)
    started = time.time()
    os.makedirs(cache_root(), exist_ok=True)
    # Checks that run side by side ask for the same build: the first makes
    # it, the others wait for it instead of compiling it again.
    with open(kept + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(kept):
            staging = tempfile.mkdtemp(prefix=key + ".", dir=cache_root())
            shutil.rmtree(staging)
            compile_into(args.python, env, staging)
            os.rename(staging, kept)
            how = "built in %.0fs" % (time.time() - started)
        else:
            how = "kept build"
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(
        os.path.join(ROOT, PACKAGE), os.path.join(out, "tessaril"), ignore=shutil.ignore_patterns("*.so", "__pycache__")
    )
    for folder, _, files in os.walk(kept):
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), kept)
            shutil.copy2(os.path.join(folder, name), os.path.join(out, relative))
    sys.stderr.write(
        "%s %s%s for %s: %s (%s)\n"
        % (args.flavour, "with planted %s " % plant if plant else "", how, args.python, out, kept)
    )
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
