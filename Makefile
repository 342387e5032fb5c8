# The two commands of the quick start are `make bench` and `make test`; each
# sets everything up first (tools/setup) and is quick the second time.
PY := .venv/bin/python

.PHONY: setup setup-bench test test-quick test-portable bench demo native-check native-bench sanitize clean wheel sdist

setup:
	tools/setup

setup-bench:
	tools/setup bench

test: setup
	$(PY) -m pytest -q tests

# The whole suite against the build without SIMD (what non-x86 machines run),
# in a venv and build tree of its own; the native checks are compiled the same
# way. The suite checks that it really is testing that build.
test-portable:
	VORNIDE_VENV=.venv-portable \
	  VORNIDE_BUILD_ARGS="-C build-dir=build/portable -C cmake.define.VORNIDE_PORTABLE=ON" tools/setup
	VORNIDE_EXPECT_PORTABLE=1 VORNIDE_NATIVE_FLAGS=-DVORNIDE_PORTABLE=1 \
	  .venv-portable/bin/python -m pytest -q tests

# The suite without the tests marked slow (native checks, benchmark smoke
# run, large property-test runs): a quick loop while developing.
test-quick: setup
	$(PY) -m pytest -q -m "not slow" tests

demo: setup
	$(PY) -c 'import vornide; d = vornide.dumps({"a": [1, 2.5, None, True]}); print(d, vornide.loads(d))'

bench: setup-bench
	$(PY) bench/run.py $(BENCH_ARGS)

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

# The test suite against an AddressSanitizer/UndefinedBehaviorSanitizer build.
sanitize: setup
	rm -rf build/asan && .venv/bin/python -m pip install -q --no-build-isolation \
	  -C build-dir=build/asan -C cmake.define.VORNIDE_SANITIZE=ON -C cmake.define.VORNIDE_TESTING=ON \
	  -C cmake.build-type=Debug .
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
	  .venv/bin/python -m pytest -q -x tests --ignore=tests/test_native_checks.py --ignore=tests/test_bench_smoke.py
	tools/setup

# The parser alone (both stages, no Python objects) in GB/s per corpus
# document, next to memcpy of the same bytes.
native-bench: setup
	PATH=$(CURDIR)/.venv/bin:$$PATH cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVORNIDE_NATIVE_BENCH=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	PATH=$(CURDIR)/.venv/bin:$$PATH cmake --build build/native --target parse_bench
	build/native/parse_bench --runs=31 bench/data/*.json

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
