#!/usr/bin/env python3
"""Packs the cross-built aarch64 extension into a wheel.

    wheel.py BUILD_DIR OUT_DIR

BUILD_DIR is the CMake build tree of tools/arm64/python-suite (it holds
vornide.so); the Python files come from python/vornide and the metadata from
pyproject.toml. The wheel is tagged linux_aarch64; tools/arm64/wheel then has
auditwheel check it and retag it manylinux. The private test module stays out
of it, as it does from the x86-64 wheel. Standard library only (3.11+).
"""

from __future__ import annotations

import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXT_SUFFIX = ".cpython-314-aarch64-linux-gnu.so"
TAG = "cp314-cp314-linux_aarch64"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def metadata(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.4",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    if "license" in project and isinstance(project["license"], str):
        lines.append(f"License-Expression: {project['license']}")
    lines += [f"License-File: {f}" for f in project.get("license-files", [])]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    for extra, reqs in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in reqs]
    readme = project.get("readme")
    body = ""
    if isinstance(readme, str) and (ROOT / readme).is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text()
    return "\n".join(lines) + "\n" + body


def main() -> int:
    build, out = Path(sys.argv[1]), Path(sys.argv[2])
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    dist_info = f"{name}-{version}.dist-info"
    files: list[tuple[str, bytes]] = []
    for p in sorted((ROOT / "python" / name).iterdir()):
        if p.is_file() and p.suffix in (".py", ".pyi", ".typed"):
            files.append((f"{name}/{p.name}", p.read_bytes()))
    files.append((f"{name}/{name}{EXT_SUFFIX}", (build / f"{name}.so").read_bytes()))
    files.append((f"{dist_info}/METADATA", metadata(project).encode()))
    wheel_meta = f"Wheel-Version: 1.0\nGenerator: vornide tools/arm64/wheel.py\nRoot-Is-Purelib: false\nTag: {TAG}\n"
    files.append((f"{dist_info}/WHEEL", wheel_meta.encode()))
    for lic in project.get("license-files", []):
        files.append((f"{dist_info}/licenses/{lic}", (ROOT / lic).read_bytes()))
    record = [record_line(n, d) for n, d in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

    out.mkdir(parents=True, exist_ok=True)
    path = out / f"{name}-{version}-{TAG}.whl"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in files:
            info = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if n.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, d)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
