"""What users install: the sdist's contents, the manylinux wheel in a fresh
environment, and plain venvs from the provisioned interpreter."""

import email
import os
import re
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


# The tools run here (shell scripts, pip, venv) are not under test; when the
# suite itself runs under AddressSanitizer (make sanitize), the preloaded
# runtime must not follow them into bash and report bash's own allocations.
TOOL_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC")}


def run(*args, cwd=ROOT, timeout=1800):
    return subprocess.run(
        list(map(str, args)), capture_output=True, text=True, cwd=cwd, timeout=timeout, env=TOOL_ENV
    )


def test_sdist_has_the_sources_and_licence_but_no_benchmark_data(tmp_path):
    done = run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", tmp_path, ".")
    assert done.returncode == 0, done.stderr
    (sdist,) = tmp_path.glob("vornide-*.tar.gz")
    with tarfile.open(sdist) as tar:
        top = sdist.name.removesuffix(".tar.gz")
        names = {name.removeprefix(top + "/") for name in tar.getnames()}
        meta = email.message_from_bytes(tar.extractfile(f"{top}/PKG-INFO").read())
    assert {"LICENSE", "CMakeLists.txt", "pyproject.toml", "README.md", "src/module/module.cpp"} <= names
    assert {"python/vornide/vornide.pyi", "python/vornide/__init__.pyi", "python/vornide/py.typed"} <= names
    assert not [n for n in names if n.startswith(("bench/data", "build/", "dist/", ".venv"))]
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]


def test_provisioned_interpreter_makes_a_plain_venv_with_pip(tmp_path):
    provision = run(ROOT / "tools" / "provision-python")
    assert provision.returncode == 0, provision.stderr
    python = provision.stdout.strip()
    made = run(python, "-m", "venv", tmp_path / "venv")
    assert made.returncode == 0, made.stdout + made.stderr
    pip = run(tmp_path / "venv" / "bin" / "python", "-m", "pip", "--version")
    assert pip.returncode == 0, pip.stderr
    assert "(python 3.14)" in pip.stdout


@pytest.mark.soak
def test_manylinux_wheel_installs_and_works_in_a_fresh_venv(tmp_path):
    # tools/build-wheel builds without the test hooks, repairs with
    # auditwheel and runs tools/dist_smoke.py in a fresh venv; its build
    # tree (build/wheel) is kept, so only the first run compiles everything.
    done = run(ROOT / "tools" / "build-wheel", tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "all checks passed" in done.stdout
    (wheel,) = tmp_path.glob("*.whl")
    assert "-cp314-cp314-manylinux_" in wheel.name and wheel.name.endswith("_x86_64.whl")
    # The newest glibc symbol the module uses sets the oldest system the
    # wheel installs on; it must stay at glibc 2.28 (RHEL 8) or older.
    floor = re.search(r"manylinux_2_(\d+)_x86_64", wheel.name)
    assert floor is not None and int(floor.group(1)) <= 28, wheel.name
