"""Running out of memory while loads reads its input is a MemoryError.

Only a str that has no UTF-8 form (a lone surrogate) is reported as
"surrogates not allowed"; a failure to make the UTF-8 copy of a valid str
must come out as the MemoryError it is, not as a JSONDecodeError. (The
surrogate case itself is in test_decode.py.)
"""

import pytest

from vornide import loads

_testcapi = pytest.importorskip("_testcapi")


def _loads_with_failing_allocations(doc, start, stop):
    """loads(doc) while allocations number start..stop-1 fail; the exception."""
    caught = None
    _testcapi.set_nomemory(start, stop)
    try:
        loads(doc)
    except BaseException as exc:  # noqa: BLE001 - the test inspects it
        caught = exc
    finally:
        _testcapi.remove_mem_hooks()
    return caught


def test_memory_error_making_utf8_of_str_input_passes_through():
    # Built at run time, so CPython has not cached its UTF-8 form yet: loads
    # has to allocate it, and that first allocation fails.
    doc = "".join(['["caf', "\u00e9", '"]'])
    caught = _loads_with_failing_allocations(doc, 0, 1)
    assert type(caught) is MemoryError
    # The same document decodes once memory is available again.
    assert loads(doc) == ["caf\u00e9"]

