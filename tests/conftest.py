import subprocess
import sys
import textwrap

import pytest


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter of the same environment."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def python_subprocess():
    def run(code: str) -> str:
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
