"""Every example in the README runs and shows what it claims."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.M | re.S)


def blocks(language):
    text = README.read_text(encoding="utf-8")
    found = []
    for match in BLOCK.finditer(text):
        if match.group(1) == language:
            line = text.count("\n", 0, match.start()) + 1
            found.append(pytest.param(match.group(2), id=f"README.md:{line}"))
    return found


def test_the_readme_has_examples():
    assert len(blocks("python")) >= 10
    assert len(blocks("console")) >= 1


@pytest.mark.parametrize("code", blocks("python"))
def test_python_example(tmp_path, code):
    # Run as a script file: the sub-interpreter example needs a real __main__.
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr


def _console_steps(block):
    """(command, expected output) pairs of a console transcript."""
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return [(command, "".join(f"{line}\n" for line in output)) for command, output in steps]


@pytest.mark.parametrize("block", blocks("console"))
def test_console_example(tmp_path, block):
    # `python` in the transcript is this environment's interpreter.
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    for command, expected in _console_steps(block):
        done = subprocess.run(
            ["bash", "-c", command + " 2>&1"], capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120
        )
        assert done.stdout == expected, command
