#!/usr/bin/env bash
# The steps of tools/wheel.sh that use one interpreter, run inside a Debian root
# (tools/in-root.sh), from the checkout:
#   tools/wheel-in.sh venv <python> <dir> <requirements>
#       a venv on <python>, made once; the requirements installed again when they change
#   tools/wheel-in.sh prove <python> <wheel> <run dir> [--typing]
#       the wheel installed alone with no index, then the suite run against the installed
#       copy from <run dir>, outside the tree, and with --typing the stub checks
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

case $1 in
venv)
  py=$2 dir=$3 req=$4
  # One whose making was cut short has no pip: made again.
  if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -m pip --version >/dev/null 2>&1; then
    rm -rf "$dir"
    "$py" -m venv "$dir"
  fi
  # The file and those it includes: a change elsewhere must not cost a reinstall under emulation.
  sum=$(cat "$req" $(sed -n 's|^-r |requirements/|p' "$req") | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$dir/.requirements.sha" 2>/dev/null)" != "$sum" ]; then
    "$dir/bin/python" -m pip install -q --upgrade pip
    "$dir/bin/python" -m pip install -q -r "$req"
    echo "$sum" >"$dir/.requirements.sha"
  fi
  ;;
prove)
  py=$2 whl=$3 run=$4 typing=${5:-}
  "$py" -m pip install -q --no-index --force-reinstall "$whl"
  cd "$run"
  "$py" -P - "$whl" <<'PY'
import pathlib, sys, zipfile
import quoril, quoril._cquoril
for mod in (quoril, quoril._cquoril):
    assert pathlib.Path(mod.__file__).is_relative_to(sys.prefix), f"{mod.__name__} from {mod.__file__}"
names = zipfile.ZipFile(sys.argv[1]).namelist()
for want in ("quoril/py.typed", "quoril/_cquoril.pyi",
             "quoril-0.1.0.dist-info/licenses/LICENSE"):
    assert want in names, f"{want} missing from the wheel"
print("installed from", pathlib.Path(quoril.__file__).parent)
PY
  "$py" -P -W error -c 'import quoril'
  # SIGINT back at its default first: a shell ignores it in what it starts in the background,
  # and the children the suite interrupts would inherit that.
  "$py" -P -c 'import signal, sys, pytest
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "tests"]))'
  [ "$typing" != --typing ] || "$py" -P tests/typecheck/check.py
  ;;
*)
  echo "unknown step $1" >&2; exit 2 ;;
esac
