"""Checks an installed vornide and the artifact it came from (run by tools/check-dist).

    python tools/dist_smoke.py ARTIFACT      # ARTIFACT: the .whl or .tar.gz

Run with the interpreter of a fresh environment into which ARTIFACT was
installed; exits non-zero with a message on the first failed check.
"""

import importlib.metadata
import importlib.util
import inspect
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import vornide


def check(condition, what):
    if not condition:
        sys.exit(f"dist_smoke: FAILED: {what}")
    print(f"dist_smoke: ok: {what}")


def check_wheel_files(path):
    names = zipfile.ZipFile(path).namelist()
    check("manylinux" in path.name and path.name.endswith("_x86_64.whl"), f"{path.name} is a manylinux x86_64 wheel")
    check(not [n for n in names if "_testing" in n], "the wheel carries no test hooks")
    check(any(n.endswith(".dist-info/licenses/LICENSE") for n in names), "the wheel carries LICENSE")
    check(not [n for n in names if n.startswith("bench/")], "the wheel carries no benchmark files")
    stubs = {"vornide/__init__.pyi", "vornide/vornide.pyi", "vornide/py.typed"}
    check(stubs <= set(names), "the wheel carries the stubs and py.typed")


def check_sdist_files(path):
    names = [n.split("/", 1)[1] for n in tarfile.open(path).getnames() if "/" in n]
    check("LICENSE" in names, "the sdist carries LICENSE")
    check(not [n for n in names if n.startswith("bench/data")], "the sdist carries no benchmark data")
    for needed in ["CMakeLists.txt", "pyproject.toml", "README.md", "src/module/module.cpp", "python/vornide/vornide.pyi"]:
        check(needed in names, f"the sdist carries {needed}")


def check_installed():
    check(Path(vornide.__file__).is_relative_to(sys.prefix), f"vornide imported from the environment ({vornide.__file__})")
    doc = {"a": [1, 2.5, None, True, "é🔥"], "b": {"nested": [[], {}]}, "big": 2**64 - 1, "neg": -(2**63)}
    check(vornide.loads(vornide.dumps(doc)) == doc, "loads(dumps(doc)) round-trips")
    check(vornide.dumps({"b": 1, "a": 2}, option=vornide.OPT_SORT_KEYS) == b'{"a":2,"b":1}', "options work")
    check(importlib.util.find_spec("vornide._testing") is None, "vornide._testing is not installed")
    meta = importlib.metadata.metadata("vornide")
    check(vornide.__version__ == meta["Version"], f"__version__ {vornide.__version__} matches the metadata")
    check(meta["License-Expression"] == "MIT", "the metadata says MIT")
    files = [str(f) for f in importlib.metadata.files("vornide")]
    check(any(f.endswith("licenses/LICENSE") for f in files), "LICENSE is installed with the metadata")
    check(str(inspect.signature(vornide.dumps)) == "(obj, /, default=None, option=None)", "dumps has a signature")
    done = subprocess.run(
        [sys.executable, "-m", "vornide", "--compact"], input=b'{"x": [1, 2]}', capture_output=True, check=False
    )
    check((done.returncode, done.stdout) == (0, b'{"x":[1,2]}\n'), "python -m vornide runs")


def main():
    artifact = Path(sys.argv[1])
    if artifact.name.endswith(".whl"):
        check_wheel_files(artifact)
    else:
        check_sdist_files(artifact)
    check_installed()
    print(f"dist_smoke: {artifact.name}: all checks passed")


if __name__ == "__main__":
    main()
