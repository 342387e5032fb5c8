# The two commands of the quick start are `make bench` and `make test`; each
# sets everything up first (tools/setup) and is quick the second time.
PY := .venv/bin/python

.PHONY: setup setup-bench test test-quick test-portable soak bench demo native-check native-bench sanitize oom clean wheel sdist format lint fuzz fuzz-short refleaks refleaks-short

setup:
	tools/setup

setup-bench:
	tools/setup bench

test: setup
	$(PY) -m pytest -q -m "not soak" tests

# The long hardening runs: 100 MB strings, a 4 GiB + 1 byte document, 200
# sub-interpreters, a minute of interpreters and threads at once, memory
# kept after a 300 MB document, the CLI on a 100 MiB file, and the manylinux
# wheel installed into a fresh venv. CI runs them after the suite.
soak: setup
	$(PY) -m pytest -q -m soak tests

# The whole suite against the build without SIMD (what non-x86 machines run),
# in a venv and build tree of its own; the native checks are compiled the same
# way. The suite checks that it really is testing that build.
test-portable:
	VORNIDE_VENV=.venv-portable \
	  VORNIDE_BUILD_ARGS="-C build-dir=build/portable -C cmake.define.VORNIDE_PORTABLE=ON" tools/setup
	VORNIDE_EXPECT_PORTABLE=1 VORNIDE_NATIVE_FLAGS=-DVORNIDE_PORTABLE=1 \
	  .venv-portable/bin/python -m pytest -q -m "not soak" tests

# The suite without the tests marked slow (native checks, benchmark smoke
# run, large property-test runs): a quick loop while developing.
test-quick: setup
	$(PY) -m pytest -q -m "not slow and not soak" tests

demo: setup
	$(PY) -c 'import vornide; d = vornide.dumps({"a": [1, 2.5, None, True]}); print(d, vornide.loads(d))'

bench: setup-bench
	$(PY) bench/run.py $(BENCH_ARGS)

# Formatting and lint. clang-format (.clang-format, LLVM base) is applied to
# the lines a change touches, not to the whole tree: FORMAT_BASE names what
# the change is measured against (default HEAD, i.e. uncommitted work; use
# e.g. FORMAT_BASE=main on a branch). ruff checks the Python (rules in
# pyproject.toml). Both tools come from PyPI into the venv.
FORMAT_BASE ?= HEAD
LINT_TOOLS := $(PY) -m pip install -q --disable-pip-version-check ruff clang-format

format: setup
	$(LINT_TOOLS)
	PATH=$(CURDIR)/.venv/bin:$$PATH git clang-format --binary $(CURDIR)/.venv/bin/clang-format --extensions cpp,h,c \
	  $(FORMAT_BASE) -- src tests bench
	.venv/bin/ruff check --fix .

lint: setup
	$(LINT_TOOLS)
	PATH=$(CURDIR)/.venv/bin:$$PATH git clang-format --binary $(CURDIR)/.venv/bin/clang-format --extensions cpp,h,c \
	  --diff $(FORMAT_BASE) -- src tests bench
	.venv/bin/ruff check .

clean:
	rm -rf build dist

# The manylinux wheel users install (no test hooks), checked in a fresh venv.
wheel: setup
	tools/build-wheel dist

# The source distribution (no benchmark data); pip builds and installs it in a
# fresh venv, as a user's pip would (needs PyPI and a C++20 compiler).
sdist: setup
	rm -f dist/vornide-*.tar.gz
	$(PY) -m build --sdist --no-isolation --outdir dist .
	tools/check-dist dist/vornide-*.tar.gz

# The standalone C++ checks in their full forms (several minutes).
native-check:
	python3 tests/native/check_numbers.py
	python3 tests/native/check_number_parse.py --scale 1
	python3 tests/native/check_parser.py

# The test suite against an AddressSanitizer/UndefinedBehaviorSanitizer build,
# with leak checking. The sanitized build goes to its own folder, first on
# the path, so the project's .venv keeps its ordinary build. CPython's own
# allocator hides objects inside its arenas from the leak checker (pointers
# there are not scanned, so whatever they alone keep alive looks leaked);
# PYTHONMALLOC=malloc makes every object a visible heap block. Suppressions
# (other projects' leaks only) are in tests/hardening/lsan.supp. One test is
# left to make test: its tracemalloc budget assumes CPython's own allocator
# (with malloc, method-cache entries that keep the "add_note" name strings
# alive count against it).
ASAN_SITE := build/asan-site
sanitize: setup
	PATH=$(CURDIR)/.venv/bin:$$PATH $(PY) -m pip install -q --disable-pip-version-check --no-build-isolation \
	  --no-deps --upgrade --target $(ASAN_SITE) -C build-dir=build/asan \
	  -C cmake.define.VORNIDE_SANITIZE=ON -C cmake.define.VORNIDE_TESTING=ON \
	  -C cmake.build-type=Debug .
	PYTHONPATH=$(CURDIR)/$(ASAN_SITE) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/hardening/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
	  $(PY) -m pytest -q -m "not slow and not soak" -p no:cacheprovider tests \
	  --ignore=tests/test_native_checks.py --ignore=tests/test_bench_smoke.py \
	  --deselect tests/test_numpy.py::test_refusals_do_not_leak_memory

# Allocation-failure sweeps with the module's native allocations hooked as
# well (std::malloc family and operator new), in a venv and build tree of
# their own.
oom:
	VORNIDE_VENV=.venv-oom \
	  VORNIDE_BUILD_ARGS="-C build-dir=build/oom -C cmake.define.VORNIDE_FAILPOINTS=ON" tools/setup
	VORNIDE_EXPECT_FAILPOINTS=1 .venv-oom/bin/python -m pytest -q tests/test_oom.py

# The parser alone (both stages, no Python objects) in GB/s per corpus
# document, next to memcpy of the same bytes.
native-bench: setup
	PATH=$(CURDIR)/.venv/bin:$$PATH cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVORNIDE_NATIVE_BENCH=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	PATH=$(CURDIR)/.venv/bin:$$PATH cmake --build build/native --target parse_bench
	build/native/parse_bench --runs=31 bench/data/*.json

# libFuzzer harnesses over the C++ core (clang and libFuzzer are installed
# from the distribution's archive when missing), then the hypothesis-driven
# harnesses through the Python entry points (atheris over an instrumented
# build, and hypothesis), each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	tests/fuzz/run $(FUZZ_SECONDS)
	tests/fuzz/run-python $(FUZZ_SECONDS)

# The same, about 25 s per harness (CI).
fuzz-short:
	$(MAKE) fuzz FUZZ_SECONDS=25

# Leak hunting: every error path and the main paths many times, comparing
# allocated blocks and resident memory after warm-up.
refleaks: setup
	$(PY) tests/hardening/refleaks.py

refleaks-short: setup
	$(PY) tests/hardening/refleaks.py --short

# aarch64 under user-mode emulation (qemu-aarch64), provisioned on first use
# (cross g++, qemu-user and an arm64 CPython 3.14 from Debian's archive; see
# tools/arm64/provision). arm64-check: the native checks in full, compared
# byte for byte with this machine's build, and the Python suite run by the
# emulated interpreter. arm64-check-native: the native checks' quick forms
# only (what CI runs). arm64-count: stage-1 instructions per byte, NEON and
# scalar, counted under emulation. wheel-arm64: a manylinux aarch64 wheel in
# dist/, installed into an emulated arm64 venv and imported.
.PHONY: arm64-check arm64-check-native arm64-count wheel-arm64
arm64-check: setup
	tools/arm64/check

arm64-check-native:
	tools/arm64/check --native --quick

arm64-count:
	tools/arm64/count-insns

wheel-arm64: setup
	tools/arm64/wheel
