# `make help` lists the targets; each one's `## ` comment is its line there.
SHELL := bash
FT := .venv/bin/python
GIL := .venv-gil/bin/python
WERROR ?= OFF
PIP_BUILD := -m pip install -q --no-build-isolation --no-deps -Ccmake.define.QUORIL_WERROR=$(WERROR)

.PHONY: setup build test test-parallel sanitize fuzz refleak tsan bench clean
.PHONY: typing wheel docs docs-browser lint help

# Both interpreters and environments, each with an editable install of the tree
# (so `import quoril` and `python -m pytest` work from the root); run again to rebuild.
setup:  ## both interpreters and venvs (.venv 3.13t, .venv-gil 3.13), the tree installed editable
	tools/bootstrap.sh
	$(FT) $(PIP_BUILD) -e .
	$(GIL) $(PIP_BUILD) -e .

build: setup  ## rebuild the extension into both venvs

test: build  ## build, then the test suite on both builds
	$(FT) -P -m pytest -q
	$(GIL) -P -m pytest -q

# The whole suite in 4 threads at once, on the free-threaded build.
test-parallel: build  ## the whole suite in 4 threads at once, on the free-threaded build
	$(FT) -P -m pytest -q -p no:cacheprovider --parallel-threads=4

# The stubs: mypy --strict on a typed usage file and on refused misuses, stubtest on both builds.
typing: build  ## mypy --strict on the typed usage and misuse files, stubtest, on both builds
	$(GIL) -P tests/typecheck/check.py
	$(FT) -P tests/typecheck/check.py

# Six manylinux_2_17 wheels and the sdist in dist/, every wheel's suite run where its users
# run it (tools/wheel.sh says where); WHEEL_UNTESTED="ID ..." builds and checks those
# wheels without running their suites, WHEEL_SKIP="ID ..." leaves them out.
wheel: setup  ## the six manylinux wheels (3.13, 3.13t x86_64 and aarch64; 3.14, 3.15) and the sdist, each wheel tested installed
	WERROR=$(WERROR) tools/wheel.sh $(foreach id,$(WHEEL_UNTESTED),--untested $(id)) \
	  $(foreach id,$(WHEEL_SKIP),--skip $(id))

sanitize: setup  ## the suite under ASan+UBSan (default build) and UBSan (free-threaded)
	tools/sanitize.sh

# Replays the committed corpus; FUZZ_RUNS=10000000 make fuzz to fuzz for real.
fuzz: setup  ## replay the fuzz corpus under ASan+UBSan; FUZZ_RUNS=N fuzzes for real
	tools/fuzz.sh

refleak: setup  ## reference-leak loop and allocation-failure injection on a debug 3.13t
	tools/refleak.sh

tsan: setup  ## the thread stress tests under ThreadSanitizer
	tools/tsan.sh

# Both builds side by side, the default build of 3.14 (in the Debian root), the
# instruction counts of the development build and of the cp313 x86_64 wheel (dist/'s, or
# one built the same way), then the tables and the chart.
bench: build  ## the benchmarks; refreshes docs/performance.md and bench/ratios.png
	$(GIL) -m pip install -q -r requirements/bench-gil.txt
	$(GIL) -P bench/run.py --out bench/results-gil.json
	$(FT) -P bench/run.py --out bench/results-ft.json
	$(GIL) -P bench/instructions.py bench/instructions.json
	tools/wheel.sh --bench bench/instructions-wheel.json
	tools/next.sh --bench
	$(GIL) -P bench/report.py bench/results-gil.json bench/results-ft.json bench/instructions.json \
	  --wheel bench/instructions-wheel.json --extra bench/results-3.14.json
	$(FT) -P bench/cli_stats.py
	$(GIL) -P bench/cli_stats.py --file

# The suite on CPython 3.14 and 3.15 (Debian unstable root, made on first use), then the
# free-threaded configuration of both compiled with -Werror.
.PHONY: test-next
test-next:  ## the suite on CPython 3.14 and 3.15, and the -Werror free-threaded compile of both
	tools/next.sh

clean:  ## remove build outputs and the venvs
	rm -rf build dist .venv .venv-gil .venv-asan .venv-ubsan .venv-fuzz .venv-debug .venv-tsan

# The site in docs/_build/html, warnings as errors, then its internal links and anchors.
docs: setup  ## build the docs site (warnings are errors) and check its links, offline
	$(GIL) -m pip install -q -r requirements/docs.txt
	$(GIL) -P -m sphinx -E -a -W --keep-going -q -b html docs docs/_build/html
	$(GIL) -P tools/docs-check.py docs/_build/html

# Every page in headless Chromium (apt-get installs it when missing), and the search.
docs-browser: docs  ## the docs check, then every page in headless Chromium and the search
	$(GIL) -P tools/docs-check.py --browser docs/_build/html

# Formatters in check mode and linters, each language's step in tools/lint.sh; ruff is
# configured in pyproject.toml, and `ruff format .` applies its formatting.
lint:  ## ruff check and format --check over the Python tree, clang-format --dry-run over the C++
	@test -x $(GIL) || tools/bootstrap.sh
	tools/lint.sh

help:  ## list the targets
	@grep -E '^[a-z-]+:.*## ' $(MAKEFILE_LIST) | sed -E 's/^([a-z-]+):.*## (.*)$$/\1\t\2/' \
	  | awk -F'\t' '{printf "  make %-14s %s\n", $$1, $$2}'
