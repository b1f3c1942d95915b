#!/usr/bin/env bash
# make lint: each language's formatter (in check mode) and linter over the whole tree.
# Every step runs even when one before it failed; the exit status says whether all passed.
# A language joins with a function that installs its tool and runs it through `check`.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
check() {
  echo "+ $*"
  "$@" || failed+=("$*")
}

# ruff (configured in pyproject.toml), from requirements/lint.txt into .venv-gil.
python_lint() {
  .venv-gil/bin/python -m pip install -q -r requirements/lint.txt || { failed+=("ruff install"); return; }
  check .venv-gil/bin/ruff check .
  check .venv-gil/bin/ruff format --check .
}

# clang-format (configured in .clang-format), from Debian; installed when missing.
cpp_lint() {
  if ! command -v clang-format >/dev/null; then
    echo "[lint] installing clang-format (Debian's clang-format package)"
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends clang-format; } \
      >/dev/null || { failed+=("clang-format install"); return; }
  fi
  check clang-format --dry-run -Werror $(git ls-files 'src/*.cpp' 'src/*.h' 'fuzz/*.cpp' 'tools/*.h')
}

python_lint
cpp_lint

if ((${#failed[@]})); then
  printf 'lint failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "lint passed"
