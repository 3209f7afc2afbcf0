"""Checks the licence of a built sdist or wheel, and its build log.

    python scripts/check_dist.py [--log BUILD_LOG] ARTEFACT

Fails (exit 1, one line a finding) when the build log has a deprecation
warning, or the artefact's metadata lacks the licence in the form the
setuptools that built it should write, or the artefact lacks the LICENSE file
of the checkout.  Wheels for Python 3.9+ and sdists made on 3.9+ (``--python``
says which Python made an sdist)
come from setuptools 77+ (pyproject.toml's build requirement) and carry
`License-Expression: MIT` with the file under .dist-info/licenses/; wheels and
sdists of 3.7 and 3.8 come from older setuptools and carry `License: MIT`
with the file in .dist-info/ (at the top of an sdist).  Standard library only, so that any interpreter runs it.
"""

import argparse
import email.parser
import os
import re
import sys
import tarfile
import zipfile

EXPRESSION = "MIT"
# The first Python whose build requirement asks for setuptools 77+.
FIRST_WITH_EXPRESSION = (3, 9)
checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log_findings(path):
    """The deprecation warnings of the build, one line each.

    setuptools' warnings open with a title line followed by "!!" (the box of
    details after it closes with one too); the details may say "deprecated"
    only beside the due date, so the title names each warning.  pip's own
    "DEPRECATION:" lines are left out: they are about pip's options, not
    what the build was given.
    """
    with open(path, errors="replace") as log:
        lines = [line.strip() for line in log.read().splitlines()]
    found = []
    for n, line in enumerate(lines):
        if not re.search("deprecat", line, re.IGNORECASE) or line.startswith("DEPRECATION:"):
            continue
        titles = [
            k for k in range(max(0, n - 12), min(n + 1, len(lines) - 1)) if lines[k + 1] == "!!" and lines[k].strip("*")
        ]
        title = re.sub(r"^\S*/site-packages/", "", lines[titles[-1]] if titles else line)
        finding = "deprecation in the build log: " + title
        if finding not in found:
            found.append(finding)
    return found


def setuptools_used(path):
    """The setuptools version the build installed, as the log tells it."""
    with open(path, errors="replace") as log:
        match = re.findall(r"setuptools(?:==|-)(\d+(?:\.\d+)*)\b", log.read())
    return match[-1] if match else "?"


def read_wheel(path):
    """Its METADATA, the path of its LICENSE and the file's bytes (or None)."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        info = sorted({n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")})
        if len(info) != 1:
            raise SystemExit("%s: expected one .dist-info folder, found %r" % (path, info))
        metadata = wheel.read(info[0] + "/METADATA").decode()
        version = email.parser.Parser().parsestr(metadata)["Metadata-Version"] or "0"
        # Metadata 2.4 moved the licence files into a folder of their own.
        new = tuple(int(p) for p in version.split(".")) >= (2, 4)
        where = info[0] + ("/licenses/LICENSE" if new else "/LICENSE")
        return metadata, where, wheel.read(where) if where in names else None


def read_sdist(path):
    with tarfile.open(path) as sdist:
        top = sdist.getnames()[0].split("/")[0]

        def read(name):
            try:
                return sdist.extractfile(top + "/" + name).read()
            except KeyError:
                return None

        metadata = read("PKG-INFO")
        if metadata is None:
            raise SystemExit("%s: no PKG-INFO" % path)
        return metadata.decode(), top + "/LICENSE", read("LICENSE")


def python_of(path):
    """The (major, minor) a wheel is for (its cpXY tag); None for the sdist."""
    if not path.endswith(".whl"):
        return None
    tag = os.path.basename(path)[:-4].split("-")[-3]
    match = re.fullmatch(r"cp(\d)(\d+)", tag)
    if not match:
        raise SystemExit("%s: not a CPython wheel tag: %s" % (path, tag))
    return int(match.group(1)), int(match.group(2))


def artefact_findings(path, built_on=None):
    """Findings for a wheel (for the Python of its tag) or an sdist (built by the
    Python ``built_on``, default 3.9+)."""
    python = python_of(path) or built_on
    metadata, where, licence = (read_wheel if path.endswith(".whl") else read_sdist)(path)
    fields = email.parser.Parser().parsestr(metadata)
    found = []
    if python is None or python >= FIRST_WITH_EXPRESSION:
        want, other = ("License-Expression", EXPRESSION), "License"
    else:
        want, other = ("License", EXPRESSION), "License-Expression"
    if fields.get_all(want[0]) != [want[1]]:
        found.append("metadata has %s %r, expected %r" % (want[0], fields.get_all(want[0]), [want[1]]))
    if fields[other] is not None:
        found.append("metadata has %s: %s as well" % (other, fields[other]))
    classifiers = [c for c in fields.get_all("Classifier") or [] if c.startswith("License ::")]
    if classifiers and want[0] == "License-Expression":
        found.append("metadata has a licence classifier beside the expression: %s" % classifiers)
    if fields.get_all("License-File") != ["LICENSE"]:
        found.append("metadata has License-File %r, expected ['LICENSE']" % fields.get_all("License-File"))
    with open(os.path.join(checkout, "LICENSE"), "rb") as own:
        expected = own.read()
    if licence is None:
        found.append("no %s inside" % where)
    elif licence != expected:
        found.append("%s differs from the checkout's LICENSE" % where)
    return found, "%s: %s" % want


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", help="the build's log, searched for deprecation warnings")
    parser.add_argument("--python", help="X.Y: the Python that built an sdist (default: 3.9 or newer)")
    parser.add_argument("artefact")
    args = parser.parse_args()
    built_on = tuple(int(part) for part in args.python.split(".")[:2]) if args.python else None
    found, licence = artefact_findings(args.artefact, built_on)
    built_by = ""
    if args.log:
        found = log_findings(args.log) + found
        built_by = ", setuptools %s, no deprecation warning" % setuptools_used(args.log)
    name = os.path.basename(args.artefact)
    for finding in found:
        print("PACKAGING %s: %s" % (name, finding))
    if found:
        return 1
    print("packaging %s: ok (%s, LICENSE inside%s)" % (name, licence, built_by))
    return 0


if __name__ == "__main__":
    sys.exit(main())
