"""Generated benchmark documents of shapes the bundled corpus lacks.

    python bench/generate.py [DIR]     write every document into DIR

Standard library only and seeded, so the same version of this file always
writes the same bytes on every machine and Python version. The documents are
not committed: run.py writes them into bench/results/generated/ when a
benchmark starts (a few seconds) and reuses them while this file is unchanged.

    gen-matrix     rows of 17-significant-digit floats and rows of 64-bit
                   integers, many at both ends of the signed and unsigned
                   ranges (number parsing and formatting, nothing else)
    gen-api-logs   many short log records: small ints, short strings, ISO
                   8601 timestamps, booleans (per-value overhead, shared keys)
    gen-deep-wide  nested objects holding thousands of distinct keys longer
                   than 64 bytes (keys that no key cache can share)
    gen-texts      long texts in many scripts with frequent escapes, part of
                   them written as \\uXXXX escapes with surrogate pairs
"""

from __future__ import annotations

import hashlib
import json
import random
import sys
from pathlib import Path

SEED = 20261217
# Target size of each document; about the size of the mid-sized corpus files.
TARGET_BYTES = 1 << 20


def _matrix(rng: random.Random) -> str:
    rows = []
    size = 0
    i = 0
    while size < TARGET_BYTES:
        if i % 2 == 0:
            # 17 significant digits in the text: the parser must take its
            # slow-but-exact path on every value, and the shortest form the
            # encoder writes back is usually 16 or 17 digits long.
            cells = []
            for _ in range(24):
                mantissa = rng.randrange(10**16, 10**17)
                exponent = rng.randrange(-20, 12)
                sign = "-" if rng.random() < 0.5 else ""
                cells.append(f"{sign}{mantissa // 10**16}.{mantissa % 10**16:016d}e{exponent}")
            text = "[" + ",".join(cells) + "]"
        else:
            cells = []
            for _ in range(24):
                kind = rng.randrange(5)
                if kind == 0:
                    value = -(2**63) + rng.randrange(2**20)  # near INT64_MIN
                elif kind == 1:
                    value = 2**63 - 1 - rng.randrange(2**20)  # near INT64_MAX
                elif kind == 2:
                    value = 2**64 - 1 - rng.randrange(2**20)  # near UINT64_MAX
                elif kind == 3:
                    value = rng.randrange(-(2**63), 2**64)  # anywhere in between
                else:
                    value = rng.randrange(-1000, 1000)  # and small ones
                cells.append(str(value))
            text = "[" + ",".join(cells) + "]"
        rows.append(text)
        size += len(text) + 1
        i += 1
    return "[" + ",\n".join(rows) + "]\n"


_METHODS = ["GET", "GET", "GET", "POST", "PUT", "DELETE", "PATCH"]
_RESOURCES = ["users", "orders", "items", "sessions", "invoices", "search", "health"]
_STATUS = [200, 200, 200, 200, 201, 204, 301, 400, 401, 403, 404, 500, 503]
_REGIONS = ["eu-west-1", "us-east-1", "ap-south-1", "sa-east-1"]


def _api_logs(rng: random.Random) -> str:
    records = []
    size = 0
    t = 1_700_000_000_000  # milliseconds since the epoch
    n = 0
    import datetime

    while size < TARGET_BYTES:
        t += rng.randrange(1, 400)
        moment = datetime.datetime.fromtimestamp(t / 1000, datetime.timezone.utc)
        resource = rng.choice(_RESOURCES)
        record = {
            "id": 10_000_000 + n,
            "ts": moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z",
            "method": rng.choice(_METHODS),
            "path": f"/api/v2/{resource}/{rng.randrange(1, 100000)}",
            "status": rng.choice(_STATUS),
            "latency_ms": rng.randrange(1, 2500),
            "bytes": rng.randrange(0, 200_000),
            "user": f"u{rng.randrange(1, 50000):05d}",
            "region": rng.choice(_REGIONS),
            "cached": rng.random() < 0.3,
            "trace": f"{rng.getrandbits(64):016x}",
        }
        if rng.random() < 0.1:
            record["error"] = rng.choice(["timeout", "upstream reset", "bad request", "not found"])
        text = json.dumps(record, separators=(",", ":"))
        records.append(text)
        size += len(text) + 1
        n += 1
    return "[" + ",\n".join(records) + "]\n"


_WORDS = ["configuration", "parameter", "service", "endpoint", "threshold", "retention", "replica",
          "partition", "scheduler", "allocation", "observability", "certificate", "namespace",
          "controller", "throughput", "compression"]


def _long_key(rng: random.Random, serial: int) -> str:
    # 65 to about 110 bytes, unique through the serial number.
    parts = [rng.choice(_WORDS) for _ in range(rng.randrange(5, 8))]
    key = "io.example." + ".".join(parts) + f".setting_{serial:06d}"
    while len(key) <= 64:
        key += "_" + rng.choice(_WORDS)
    return key


def _deep_wide(rng: random.Random) -> str:
    serial = 0

    def node(depth: int) -> dict:
        nonlocal serial
        out = {}
        for _ in range(rng.randrange(6, 14)):
            serial += 1
            key = _long_key(rng, serial)
            roll = rng.random()
            if depth < 6 and roll < 0.22:
                out[key] = node(depth + 1)
            elif roll < 0.45:
                out[key] = rng.randrange(-10**6, 10**6)
            elif roll < 0.6:
                out[key] = round(rng.uniform(-1000, 1000), 3)
            elif roll < 0.7:
                out[key] = rng.random() < 0.5
            elif roll < 0.75:
                out[key] = None
            else:
                out[key] = f"value-{rng.getrandbits(32):08x}"
        return out

    branches = {}
    size = 0
    while size < TARGET_BYTES:
        serial += 1
        key = _long_key(rng, serial)
        branches[key] = node(0)
        size += len(json.dumps({key: branches[key]}))
    return json.dumps(branches, ensure_ascii=False, separators=(",", ":")) + "\n"


# Runs of characters per script; astral ranges need surrogate pairs when escaped.
_SCRIPTS = {
    "latin": [(0x61, 0x7A), (0xE0, 0xFF), (0x100, 0x17F)],
    "greek": [(0x3B1, 0x3C9)],
    "cyrillic": [(0x430, 0x44F)],
    "hebrew": [(0x5D0, 0x5EA)],
    "arabic": [(0x627, 0x64A)],
    "devanagari": [(0x915, 0x939)],
    "thai": [(0xE01, 0xE2E)],
    "hangul": [(0xAC00, 0xD7A3)],
    "cjk": [(0x4E00, 0x9FFF)],
    "kana": [(0x3041, 0x3096), (0x30A1, 0x30FA)],
    "emoji": [(0x1F300, 0x1F5FF), (0x1F600, 0x1F64F)],
    "cjk-ext-b": [(0x20000, 0x2A6DF)],
}
_ESCAPES = ['\\"', "\\\\", "\\n", "\\t", "\\r", "\\/", "\\b", "\\f", "\\u0001", "\\u001f"]


def _escape_char(ch: str) -> str:
    cp = ord(ch)
    if cp < 0x10000:
        return f"\\u{cp:04x}"
    cp -= 0x10000
    return f"\\u{0xD800 + (cp >> 10):04X}\\u{0xDC00 + (cp & 0x3FF):04X}"


def _text(rng: random.Random, script: str, words: int, escaped_share: float) -> str:
    ranges = _SCRIPTS[script]
    out = []
    for _ in range(words):
        low, high = rng.choice(ranges)
        word = "".join(chr(rng.randint(low, high)) for _ in range(rng.randrange(2, 9)))
        if rng.random() < escaped_share:
            word = "".join(_escape_char(c) for c in word)
        out.append(word)
        roll = rng.random()
        if roll < 0.12:
            out.append(rng.choice(_ESCAPES))
        elif roll < 0.2:
            out.append(", ")
        else:
            out.append(" ")
    return "".join(out)


def _texts(rng: random.Random) -> str:
    records = []
    size = 0
    scripts = sorted(_SCRIPTS)
    n = 0
    while size < TARGET_BYTES:
        script = scripts[n % len(scripts)]
        # A third of the texts mostly escaped, as an ASCII-only writer sends them.
        share = 0.9 if n % 3 == 0 else 0.1
        text = (
            '{"id":' + str(n) + ',"lang":"' + script + '","title":"' + _text(rng, script, 6, share)
            + '","body":"' + _text(rng, script, rng.randrange(200, 900), share) + '"}'
        )
        records.append(text)
        size += len(text) + 1
        n += 1
    return "[" + ",\n".join(records) + "]\n"


GENERATORS = {
    "gen-matrix": _matrix,
    "gen-api-logs": _api_logs,
    "gen-deep-wide": _deep_wide,
    "gen-texts": _texts,
}


def generate(name: str) -> bytes:
    """The document's bytes; the same for every call and every machine."""
    # One stream per document (seeded from its name), so that changing one
    # generator leaves the others' bytes alone.
    seed = int.from_bytes(hashlib.sha256(f"{SEED}:{name}".encode()).digest()[:8], "little")
    text = GENERATORS[name](random.Random(seed))
    data = text.encode("utf-8")
    json.loads(data)  # every document is valid JSON
    return data


def version() -> str:
    """Changes whenever this file does; names the cache directory."""
    return hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:12]


def ensure(directory: Path) -> dict[str, Path]:
    """Writes missing documents into `directory`/<version>/; returns name -> path."""
    target = directory / version()
    target.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name in GENERATORS:
        path = target / f"{name}.json"
        if not path.exists():
            tmp = path.with_suffix(".tmp")
            tmp.write_bytes(generate(name))
            tmp.replace(path)
        paths[name] = path
    return paths


def main(argv: list[str]) -> int:
    directory = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent / "results" / "generated"
    for name, path in ensure(directory).items():
        print(f"{name}: {path} ({path.stat().st_size:,} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
