# The two commands of the quick start are `make bench` and `make test`; each
# sets everything up first (tools/setup) and is quick the second time.
PY := .venv/bin/python

.PHONY: setup setup-bench test bench demo native-check clean

setup:
	tools/setup

setup-bench:
	tools/setup bench

test: setup
	$(PY) -m pytest -q tests

demo: setup
	$(PY) -c 'import vornide; d = vornide.dumps({"a": [1, 2.5, None, True]}); print(d, vornide.loads(d))'

bench: setup-bench
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build dist
