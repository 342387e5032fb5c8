"""Coverage-guided fuzzing of loads and dumps through the Python entry points.

    tests/fuzz/run-python SECONDS        (builds what this needs, then runs it)

atheris drives check_document of fuzz_python.py (vornide.loads against
json.loads, every input kind, and dumps(loads(x)) read back) with libFuzzer's
mutations. The extension it imports is a separate build made with clang's
coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer, so
the guidance comes from the C++ code's branches and memory faults stop the
run; run-python puts that build first on sys.path and preloads the
sanitizer and libFuzzer runtimes it needs.
"""

import sys

import atheris

with atheris.instrument_imports(include=["fuzz_python"]):
    import fuzz_python

import vornide


def one_input(data: bytes) -> None:
    fuzz_python.check_document(data)


def main() -> None:
    if "site" not in vornide.__file__:
        sys.exit(f"fuzz_atheris: expected the instrumented build, got {vornide.__file__}")
    # Room for the comparison to recurse through documents nested as deep as
    # this library accepts.
    sys.setrecursionlimit(20000)
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
