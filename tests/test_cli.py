"""`python -m vornide`, run as a user runs it: in a subprocess."""

import json
import subprocess
import sys
import threading

import pytest

import vornide


def run_cli(*args, stdin=b"", cwd=None, module="vornide"):
    return subprocess.run(
        [sys.executable, "-m", module, *map(str, args)],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        timeout=600,
    )


DOC = {
    "name": "vornide",
    "tags": ["fast", "é", "日本", "🔥"],
    "nested": {"empty_list": [], "empty_dict": {}, "list": [1, [2, [3, {}]]]},
    "numbers": [0, -1, 2.5, -0.125, 9223372036854775807, 18446744073709551615],
    "flags": [True, False, None],
    "Zed": "upper case sorts first",
    "escapes": "quote \" backslash \\ tab \t nl \n",
}

# (vornide's flags, the standard library tool's flags for the same layout).
# The standard library is the oracle for every layout both tools offer.
LAYOUTS = [
    ([], ["--indent", "2"]),
    (["--indent", "4"], []),
    (["--indent", "0"], ["--indent", "0"]),
    (["--tab"], ["--tab"]),
    (["--no-indent"], ["--no-indent"]),
    (["--compact"], ["--compact"]),
    (["--sort-keys"], ["--indent", "2", "--sort-keys"]),
    (["--compact", "--sort-keys"], ["--compact", "--sort-keys"]),
    (["--ensure-ascii", "--indent", "3"], ["--indent", "3"]),
]


@pytest.fixture
def doc_file(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(DOC), encoding="utf-8")
    return path


@pytest.mark.parametrize(("ours", "stdlib"), LAYOUTS, ids=[" ".join(o) or "default" for o, _ in LAYOUTS])
def test_layouts_match_the_standard_library_tool(doc_file, ours, stdlib):
    # The standard library escapes non-ASCII text unless told not to.
    ascii_flag = [] if "--ensure-ascii" in ours else ["--no-ensure-ascii"]
    expected = run_cli(*stdlib, *ascii_flag, doc_file, module="json")
    assert expected.returncode == 0, expected.stderr
    done = run_cli(*ours, doc_file)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == expected.stdout


def test_default_is_the_encoders_indented_form(doc_file):
    done = run_cli(doc_file)
    assert done.stdout == vornide.dumps(DOC, option=vornide.OPT_INDENT_2 | vornide.OPT_APPEND_NEWLINE)


@pytest.mark.parametrize("source", ["pipe", "dash"])
def test_piped_input(source):
    args = ["--compact"] + (["-"] if source == "dash" else [])
    done = run_cli(*args, stdin=b' {"a": [1, 2]} \n')
    assert (done.returncode, done.stdout, done.stderr) == (0, b'{"a":[1,2]}\n', b"")


def test_several_files_into_an_output_file(tmp_path):
    (tmp_path / "a.json").write_bytes(b"[1, 2]")
    (tmp_path / "b.json").write_bytes(b'{"x": null}')
    done = run_cli("--compact", "a.json", "b.json", "-o", "out.json", cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert (tmp_path / "out.json").read_bytes() == b'[1,2]\n{"x":null}\n'


def test_output_may_overwrite_its_input(tmp_path):
    (tmp_path / "a.json").write_bytes(b"[1,   2]")
    done = run_cli("--compact", "a.json", "-o", "a.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.json").read_bytes() == b"[1,2]\n"


def test_json_lines_refuses_to_overwrite_the_input_it_streams(tmp_path):
    (tmp_path / "a.jsonl").write_bytes(b"[1]\n")
    done = run_cli("--json-lines", "a.jsonl", "-o", "a.jsonl", cwd=tmp_path)
    assert done.returncode == 2
    assert b"is also an input" in done.stderr
    assert (tmp_path / "a.jsonl").read_bytes() == b"[1]\n"


# (file content, the error line). Columns count characters, not bytes, and
# invalid UTF-8 is placed at its first bad byte.
INVALID = [
    (b'{"a": 1,\n  "b": }\n', "2:8: invalid JSON (InternalError(TapeError))"),
    (b"[1, 2", "1:5: unexpected character"),
    (b'{"a" 1}', "1:6: expected ':' after object key"),
    (b"[NaN]", "1:2: invalid JSON (InternalError(TapeError))"),
    (b'["\xc3\xa9", x]', "1:7: invalid JSON (InternalError(TapeError))"),
    (b'[1,\n2,\n"\xc3\xa9\xff"]', "3:3: input is not valid UTF-8"),
    (b"", "1:1: Input is a zero-length, empty document"),
    (b"1 2", "1:1: unexpected content after document"),
]


@pytest.mark.parametrize(("content", "error"), INVALID, ids=[e for _, e in INVALID])
def test_invalid_document_reports_file_line_column(tmp_path, content, error):
    (tmp_path / "bad.json").write_bytes(content)
    done = run_cli("bad.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode() == f"bad.json:{error}\n"


def test_invalid_piped_input_is_named_stdin():
    done = run_cli(stdin=b"\n\n  [1,,2]")
    assert done.returncode == 1
    assert done.stderr == b"<stdin>:3:6: invalid JSON (InternalError(TapeError))\n"


def test_first_invalid_file_stops_the_run(tmp_path):
    (tmp_path / "good.json").write_bytes(b"[1]")
    (tmp_path / "bad.json").write_bytes(b"[")
    done = run_cli("--compact", "good.json", "bad.json", "good.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, b"[1]\n")
    assert done.stderr == b"bad.json:1:1: unexpected character\n"


def test_check_writes_nothing_and_reports_every_invalid_file(tmp_path):
    (tmp_path / "good.json").write_bytes(b'{"a": 1}')
    (tmp_path / "bad1.json").write_bytes(b"[")
    (tmp_path / "bad2.json").write_bytes(b"{}}")
    ok = run_cli("--check", "good.json", cwd=tmp_path)
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, b"", b"")
    done = run_cli("--check", "bad1.json", "good.json", "bad2.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines() == [
        "bad1.json:1:1: unexpected character",
        "bad2.json:1:2: invalid JSON (InternalError(TapeError))",
    ]


LINES = b'{"b": 1, "a": [1, 2]}\n\n  \n[true,\t null]\r\n"\xc3\xa9"\n  7  \n'


def test_json_lines_one_document_per_line(tmp_path):
    (tmp_path / "in.jsonl").write_bytes(LINES)
    done = run_cli("--json-lines", "in.jsonl", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == b'{"b":1,"a":[1,2]}\n[true,null]\n"\xc3\xa9"\n7\n'
    sorted_ = run_cli("--json-lines", "--sort-keys", "--no-indent", stdin=LINES)
    assert sorted_.stdout == b'{"a": [1, 2], "b": 1}\n[true, null]\n"\xc3\xa9"\n7\n'


def test_json_lines_with_an_indentation_writes_each_document_indented():
    done = run_cli("--json-lines", "--indent", "2", stdin=b'[1]\n{"a": {}}\n')
    assert done.stdout == b'[\n  1\n]\n{\n  "a": {}\n}\n'


def test_json_lines_errors_carry_the_line_in_the_file(tmp_path):
    content = b'[1]\n\n{"a": 1}\n{"a": }\n"\xc3\xa9\xc3\xa9" x\n[\xff]\n[2]\n'
    (tmp_path / "in.jsonl").write_bytes(content)
    stop = run_cli("--json-lines", "--compact", "in.jsonl", cwd=tmp_path)
    assert (stop.returncode, stop.stdout) == (1, b'[1]\n{"a":1}\n')
    assert stop.stderr == b"in.jsonl:4:7: invalid JSON (InternalError(TapeError))\n"
    check = run_cli("--json-lines", "--check", "in.jsonl", cwd=tmp_path)
    assert (check.returncode, check.stdout) == (1, b"")
    assert check.stderr.decode().splitlines() == [
        "in.jsonl:4:7: invalid JSON (InternalError(TapeError))",
        "in.jsonl:5:1: unexpected content after document",
        "in.jsonl:6:2: input is not valid UTF-8",
    ]


def test_json_lines_streams_from_a_pipe():
    # Each line is answered before the next one is written: the input is
    # never read whole, and output is not held back while input is awaited.
    proc = subprocess.Popen(
        [sys.executable, "-m", "vornide", "--json-lines"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    watchdog = threading.Timer(120, proc.kill)  # a hang fails, not blocks
    watchdog.start()
    try:
        for i in range(3):
            proc.stdin.write(b'{"i": %d}\n' % i)
            proc.stdin.flush()
            assert proc.stdout.readline() == b'{"i":%d}\n' % i
        proc.stdin.write(b"[4]")  # a last line without a line feed
        proc.stdin.close()
        assert proc.stdout.read() == b"[4]\n"
        assert proc.wait(timeout=60) == 0
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_nesting_beyond_the_encoder_limit_validates_but_is_not_rewritten(tmp_path):
    (tmp_path / "deep.json").write_bytes(b"[" * 300 + b"]" * 300)
    assert run_cli("--check", "deep.json", cwd=tmp_path).returncode == 0
    done = run_cli("deep.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == b"deep.json:1:1: cannot be rewritten: Recursion limit reached\n"


def test_forced_progress_bar_leaves_the_output_alone(doc_file):
    done = run_cli("--progress", "--compact", doc_file)
    assert done.returncode == 0
    assert done.stdout == vornide.dumps(DOC) + b"\n"
    assert b"doc.json [##############################] 100.0%" in done.stderr
    lines = run_cli("--progress", "--json-lines", doc_file)
    assert lines.stdout == vornide.dumps(DOC) + b"\n"
    assert b"100.0%" in lines.stderr


def test_no_progress_bar_when_stderr_is_not_a_terminal(doc_file):
    assert run_cli(doc_file).stderr == b""


@pytest.mark.parametrize(
    ("args", "status", "stderr_part"),
    [
        (["missing.json"], 2, b"cannot read missing.json: No such file or directory"),
        (["--indent", "-1"], 2, b"must be between 0 and 64"),
        (["--indent", "x"], 2, b"not a number: 'x'"),
        (["--tab", "--compact"], 2, b"not allowed with argument"),
        (["-", "-"], 2, b"standard input ('-') can be read only once"),
    ],
)
def test_usage_errors(tmp_path, args, status, stderr_part):
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == status
    assert stderr_part in done.stderr


def test_help_and_version():
    done = run_cli("--help")
    assert done.returncode == 0
    text = done.stdout.decode()
    assert text.startswith("usage: python -m vornide ")
    for word in ["--json-lines", "--sort-keys", "--compact", "--indent N", "--check", "-o, --output", "FILE:LINE:COLUMN"]:
        assert word in text
    version = run_cli("--version")
    assert version.stdout.decode() == f"vornide {vornide.__version__}\n"


def _big_records(count):
    # Ints, ASCII strings, literals and floats whose shortest text is plain
    # digits: the compact form of this document is byte-identical to the
    # standard library's, so the expected output needs no third encoder.
    for i in range(count):
        yield {
            "id": i,
            "name": f"user-{i:08d}",
            "score": i % 1000 + 0.5,
            "active": i % 3 == 0,
            "tags": ["alpha", "beta", str(i % 97)],
            "parent": None if i % 5 else i - 1,
            "pos": [-(i % 2**31), i * 2**20],
        }


@pytest.mark.slow
def test_large_files_round_trip(tmp_path):
    records = list(_big_records(800_000))
    doc = json.dumps(records, separators=(",", ":"), ensure_ascii=False).encode()
    assert len(doc) >= 100 * 1024 * 1024
    (tmp_path / "big.json").write_bytes(doc)
    done = run_cli("--compact", "big.json", "-o", "out.json", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert (tmp_path / "out.json").read_bytes() == doc + b"\n"
    (tmp_path / "out.json").unlink()

    lines = b"".join(json.dumps(r, separators=(",", ":")).encode() + b"\n" for r in records)
    del records
    (tmp_path / "big.json").write_bytes(lines)
    done = run_cli("--json-lines", "big.json", "-o", "out.jsonl", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert (tmp_path / "out.jsonl").read_bytes() == lines
