"""The standalone C++ checks of the number formatters, the number scanner and
the parser, in their quick forms (each builds its own driver with the
machine's g++). The full forms are `make native-check`."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parent / "native"

pytestmark = [pytest.mark.slow, pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")]


@pytest.mark.parametrize(
    "script, args",
    [
        ("check_numbers.py", ["--quick"]),
        ("check_number_parse.py", ["--scale", "0.1"]),
        ("check_parser.py", ["--rounds", "300"]),
    ],
)
def test_native_check(script, args):
    done = subprocess.run(
        [sys.executable, str(NATIVE / script), *args],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
