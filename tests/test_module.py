import importlib.metadata
import inspect
import json
import pydoc
import re

import pytest

import vornide
import vornide.vornide as ext

OPTIONS = {
    "OPT_APPEND_NEWLINE": 1024,
    "OPT_INDENT_2": 1,
    "OPT_NAIVE_UTC": 2,
    "OPT_NON_STR_KEYS": 4,
    "OPT_OMIT_MICROSECONDS": 8,
    "OPT_PASSTHROUGH_DATACLASS": 2048,
    "OPT_PASSTHROUGH_DATETIME": 512,
    "OPT_PASSTHROUGH_SUBCLASS": 256,
    "OPT_SERIALIZE_DATACLASS": 0,
    "OPT_SERIALIZE_NUMPY": 16,
    "OPT_SERIALIZE_UUID": 0,
    "OPT_SORT_KEYS": 32,
    "OPT_STRICT_INTEGER": 64,
    "OPT_UTC_Z": 128,
}


def test_module_attributes():
    # The version is written once, in pyproject.toml, and reaches the
    # extension through the build.
    assert vornide.__version__ == importlib.metadata.version("vornide")
    assert re.fullmatch(r"\d+\.\d+\.\d+", vornide.__version__)
    assert vornide._str_fastpath is True
    assert vornide._dict_fastpath is True
    assert ext.__name__ == "vornide.vornide"
    assert ext.__doc__ == "Fast JSON that is safe in per-interpreter-GIL sub-interpreters."
    assert vornide.JSONEncodeError is TypeError
    assert vornide.JSONDecodeError.__name__ == "JSONDecodeError"
    assert vornide.JSONDecodeError.__module__ == "vornide"
    assert issubclass(vornide.JSONDecodeError, json.JSONDecodeError)
    assert issubclass(vornide.JSONDecodeError, ValueError)
    assert {name: getattr(ext, name) for name in OPTIONS} == OPTIONS
    for name in OPTIONS:
        assert getattr(vornide, name) == OPTIONS[name]


SIGNATURES = [
    ("dumps", "(obj, /, default=None, option=None)", "Serialize obj to JSON bytes."),
    ("loads", "(obj, /)", "Deserialize JSON from bytes, bytearray, memoryview, or str."),
]


@pytest.mark.parametrize(("name", "signature", "doc"), SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_method_signatures_and_docs(name, signature, doc):
    # CPython splits the marker line off the docstring only when it ends
    # right after the parameter list; help() and IDEs then show both.
    fn = getattr(vornide, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature


def test_signatures_bind_like_the_functions():
    params = inspect.signature(vornide.dumps).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("obj", inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.empty),
        ("default", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("option", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
    ]
    (param,) = inspect.signature(vornide.loads).parameters.values()
    assert (param.name, param.kind) == ("obj", inspect.Parameter.POSITIONAL_ONLY)


def test_help_shows_signature_without_marker():
    text = pydoc.render_doc(vornide.dumps, renderer=pydoc.plaintext)
    assert "dumps(obj, /, default=None, option=None)" in text
    assert "--" not in text


def test_decode_error_is_constructible_like_the_stdlib_one():
    err = vornide.JSONDecodeError("boom", "ab\ncd", 4)
    assert (err.msg, err.pos, err.lineno, err.colno) == ("boom", 4, 2, 2)
    assert str(err) == "boom: line 2 column 2 (char 4)"


SUBINTERPRETER_PROBE = """
import vornide
queue.put(id(vornide.JSONDecodeError))
queue.put(vornide.dumps([None, True, False], option=vornide.OPT_APPEND_NEWLINE))
try:
    vornide.loads(b"")
except vornide.JSONDecodeError as exc:
    queue.put(exc.msg)
"""


def test_two_subinterpreters_with_own_gil_get_separate_modules():
    from concurrent import interpreters

    queue = interpreters.create_queue()
    ids = []
    for _ in range(2):
        interp = interpreters.create()
        try:
            interp.prepare_main(queue=queue)
            interp.exec(SUBINTERPRETER_PROBE)
            ids.append(queue.get(timeout=10))
            assert queue.get(timeout=10) == b"[null,true,false]\n"
            assert queue.get(timeout=10) == "Input is a zero-length, empty document"
        finally:
            interp.close()
    assert len(set(ids)) == 2
    assert id(vornide.JSONDecodeError) not in ids


def test_interpreter_pool_executor_runs_dumps():
    from concurrent.futures import InterpreterPoolExecutor

    with InterpreterPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(vornide.dumps, [None, True, False, None]))
    assert results == [b"null", b"true", b"false", b"null"]


def test_module_is_released_when_dropped(python_subprocess):
    out = python_subprocess(
        """
        import gc, sys, weakref
        import vornide
        vornide.dumps(None)
        ref = weakref.ref(sys.modules["vornide.vornide"])
        for name in [n for n in sys.modules if n == "vornide" or n.startswith("vornide.")]:
            del sys.modules[name]
        del vornide
        gc.collect()
        print(ref() is None)
        import vornide
        print(vornide.dumps([None]))
        """
    )
    assert out.split() == ["True", "b'[null]'"]


@pytest.mark.parametrize(
    "fake",
    ["42", "types.ModuleType('_datetime')", "mod_with_wrong_capsule()"],
    ids=["not-a-module", "module-without-capsule", "capsule-with-other-name"],
)
def test_fake_datetime_module_entries_are_ignored(python_subprocess, fake):
    out = python_subprocess(
        f"""
        import datetime, sys, types
        def mod_with_wrong_capsule():
            m = types.ModuleType("_datetime")
            import _socket
            m.datetime_CAPI = _socket.CAPI
            return m
        sys.modules["_datetime"] = {fake}
        import vornide
        print(vornide.dumps(datetime.date(2020, 1, 2), default=lambda d: "via-default").decode())
        print(vornide.dumps([None]).decode())
        """
    )
    # Without the capsule the date type is unknown: the value goes to default.
    assert out.split() == ['"via-default"', "[null]"]
