"""A typed program using vornide; `mypy --strict` must accept it as it is."""

from __future__ import annotations

import dataclasses
import datetime
import json
import uuid
from typing import Any

import vornide
from vornide import OPT_INDENT_2, OPT_SORT_KEYS, JSONDecodeError, JSONEncodeError


@dataclasses.dataclass
class Event:
    id: uuid.UUID
    at: datetime.datetime
    tags: set[str]


def default(obj: Any) -> Any:
    if isinstance(obj, Event):
        return dataclasses.asdict(obj)
    if isinstance(obj, uuid.UUID):
        return str(obj)
    if isinstance(obj, set):
        return sorted(obj)
    raise TypeError


def encode(event: Event, pretty: bool = False) -> bytes:
    option: int = OPT_SORT_KEYS | (OPT_INDENT_2 if pretty else 0)
    return vornide.dumps(event, default=default, option=option)


def decode(data: bytes | bytearray | memoryview | str) -> dict[str, Any] | None:
    try:
        value = vornide.loads(data)
    except JSONDecodeError as err:
        position: tuple[int, int, int] = (err.pos, err.lineno, err.colno)
        print(err.msg, position)
        return None
    return value if isinstance(value, dict) else None


def safe_encode(value: object) -> bytes | None:
    try:
        return vornide.dumps(value)
    except JSONEncodeError:
        return None


def main() -> None:
    event = Event(uuid.UUID(int=1), datetime.datetime(2024, 1, 2), {"b", "a"})
    text: bytes = encode(event, pretty=True)
    assert decode(text) == decode(memoryview(text))
    assert isinstance(JSONDecodeError("m", "d", 0), json.JSONDecodeError)
    assert safe_encode(object()) is None
    version: str = vornide.__version__
    print(version, vornide.dumps([1], None, vornide.OPT_APPEND_NEWLINE))


if __name__ == "__main__":
    main()
