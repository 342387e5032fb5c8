"""The stubs: checked against the extension, documented, and usable by mypy --strict."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import vornide

HERE = Path(__file__).parent
STUB = Path(vornide.__file__).with_name("vornide.pyi")


def run_mypy(*args, cwd=HERE.parent):
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=600,
    )


def test_stubtest_is_clean_without_an_allowlist():
    done = run_mypy("mypy.stubtest", "vornide")
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_usage_example_passes_mypy_strict():
    done = run_mypy("mypy", "--strict", "--no-incremental", str(HERE / "typing" / "usage.py"))
    assert done.returncode == 0, done.stdout + done.stderr
    ran = subprocess.run([sys.executable, str(HERE / "typing" / "usage.py")], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


# Misuses the stubs must reject: (line, the words mypy's message must hold).
MISUSES = [
    ("vornide.loads(123)", 'Argument 1 to "loads" has incompatible type "int"'),
    ("vornide.dumps({}, option='x')", 'Argument "option" to "dumps" has incompatible type "str"'),
    ("vornide.dumps({}, default=1)", 'Argument "default" to "dumps" has incompatible type "int"'),
    ("vornide.dumps(obj={})", 'Unexpected keyword argument "obj" for "dumps"'),
    ("text: str = vornide.dumps([])", 'Incompatible types in assignment (expression has type "bytes"'),
    ("vornide.OPT_SORT_KEYS = 1", 'Cannot assign to final name "OPT_SORT_KEYS"'),
]


@pytest.mark.parametrize(("line", "message"), MISUSES, ids=[m[0] for m in MISUSES])
def test_stubs_reject_misuse(tmp_path, line, message):
    source = tmp_path / "misuse.py"
    source.write_text(f"import vornide\n{line}\n")
    done = run_mypy("mypy", "--strict", "--no-incremental", str(source), cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stdout


def _documented_names(stub_source):
    """Names that carry a docstring: functions and classes, and assignments
    followed by a string expression (the attribute-docstring convention
    editors show on hover)."""
    tree = ast.parse(stub_source)
    documented = set()
    body = tree.body
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and ast.get_docstring(node):
            documented.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)) and i + 1 < len(body):
            after = body[i + 1]
            if isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant) and isinstance(after.value.value, str):
                target = node.targets[0] if isinstance(node, ast.Assign) else node.target
                documented.add(target.id)
    return documented


def test_stubs_document_the_api():
    documented = _documented_names(STUB.read_text(encoding="utf-8"))
    public = {name for name in vornide.__all__}
    assert public - documented == set()
    assert len([n for n in public if n.startswith("OPT_")]) == 14


def test_package_stub_exports_what_the_package_exports():
    tree = ast.parse(Path(vornide.__file__).with_name("__init__.pyi").read_text(encoding="utf-8"))
    (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(all_node.value) == vornide.__all__
