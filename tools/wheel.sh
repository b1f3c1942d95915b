#!/usr/bin/env bash
# The six wheels and the sdist in dist/, each wheel proven where its users run it:
#   cp313 and cp313t, x86_64:   tested in a Debian 11 root (glibc 2.31) on a 3.13 and a
#                               3.13t built there from the bootstrap's source;
#   cp313 and cp313t, aarch64:  tested in a Debian 13 arm64 root under qemu-user-static,
#                               on Debian's python3.13 and a cross-built 3.13t;
#   cp314 and cp315, x86_64:    tested in the Debian unstable root of make test-next.
# Every wheel is compiled here by this machine's g++ 12 (Debian's aarch64 cross g++ 12 for
# the arm64 ones) with the development build's flags, against the headers of the
# interpreter it is for; the roots' compilers are older or link newer glibc symbols. The
# extension needs nothing of glibc newer than 2.17 but the two pthread calls of the C-stack
# check, which tools/wheel-glibc.h binds to their first versions. auditwheel then gives
# each wheel its manylinux tag, which must be manylinux_2_17 with no glibc symbol newer.
# Each proof installs the wheel alone, with no index, into a venv kept in the root and runs
# the suite against the installed copy from a directory outside the tree (a copy of tests/,
# bench/data, the README, the docs' pages and their example files, the fuzz target and its
# unpackb corpus); the x86_64 3.13 ones run the typing checks too.
#   tools/wheel.sh [--untested ID]... [--skip ID]...
#                                   IDs: cp313-x86_64 cp313t-x86_64 cp313-aarch64
#                                   cp313t-aarch64 cp314-x86_64 cp315-x86_64; an untested
#                                   wheel is built and checked but its suite not run, a
#                                   skipped one not even built.
#   tools/wheel.sh --bench OUT.json  bench/instructions.py on a cp313 x86_64 wheel built from
#                                   the tree as make wheel builds it, into OUT.json
# WERROR=ON builds with warnings as errors. Roots, interpreters and venvs live under
# ~/.cache/quoril, so a second run rebuilds and tests only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cache=${QUORIL_CACHE:-$HOME/.cache/quoril}
GLIBC=2.17
skip=" " untested=" " bench=
while [ $# -gt 0 ]; do
  case $1 in
    --skip) skip+="$2 "; shift 2 ;;
    --untested) untested+="$2 "; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

log() { printf '[wheel] %s\n' "$*" >&2; }
failed=()
fail() { log "FAILED: $*"; failed+=("$*"); }

work=build/wheel
mkdir -p "$work"
declare -A cxx_of=([x86_64]=g++-12 [aarch64]=aarch64-linux-gnu-g++-12)
if ! command -v "${cxx_of[aarch64]}" >/dev/null; then
  log "installing g++-12-aarch64-linux-gnu (Debian's cross g++ for the arm64 wheels, apt-get)"
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends g++-12-aarch64-linux-gnu >&2
fi

# build_wheel <id> <arch> <out dir> <root or ""> <interpreter>: the wheel for that
# interpreter, in the root when one is named, compiled here. One build directory per wheel,
# so that a second run recompiles only what changed.
build_wheel() {
  local id=$1 arch=$2 out=$3 root=$4 py=$5 info tag suffix rest dir dirs=() flags
  local probe='import sys, sysconfig
paths = sysconfig.get_paths()
abi = "cp%d%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
print("cp%d%d-%s" % (*sys.version_info[:2], abi), sysconfig.get_config_var("EXT_SUFFIX"),
      *dict.fromkeys([paths["include"], paths["platinclude"]]))'
  if [ -n "$root" ]; then
    info=$(tools/in-root.sh "$root" "$py" -c "$probe") || return 1
  else
    info=$("$py" -c "$probe") || return 1
  fi
  read -r tag suffix rest <<<"$info"
  for dir in $rest; do dirs+=("$root$dir"); done
  # Debian's pyconfig.h includes the machine's own from <triplet/python3.X/>: searched
  # after everything else, so that no header of the root's glibc is taken for the compiler's.
  flags="-include $here/tools/wheel-glibc.h${root:+ -idirafter $root/usr/include}"
  local cross=()
  [ "$arch" = x86_64 ] || cross=(-Ccmake.define.CMAKE_SYSTEM_NAME=Linux
                                 -Ccmake.define.CMAKE_SYSTEM_PROCESSOR="$arch")
  .venv-gil/bin/python -m pip wheel -q --no-deps --no-build-isolation -w "$out" \
    -Cbuild-dir="build/wheel/build/$id" -Cwheel.tags="$tag-linux_$arch" \
    -Ccmake.define.CMAKE_CXX_COMPILER="${cxx_of[$arch]}" \
    -Ccmake.define.CMAKE_CXX_FLAGS="$flags" \
    -Ccmake.define.QUORIL_PYTHON_INCLUDE_DIRS="$(IFS=';'; echo "${dirs[*]}")" \
    -Ccmake.define.QUORIL_EXT_SUFFIX="$suffix" \
    -Ccmake.define.QUORIL_WERROR="${WERROR:-OFF}" "${cross[@]}" .
}

# The instruction counts of the extension users get, beside the development build's.
if [ -n "$bench" ]; then
  # Built from the tree each time: a wheel left in dist/ may be older than the code.
  log "building the cp313 x86_64 wheel as make wheel does"
  rm -rf "$work/bench-raw"
  build_wheel cp313-x86_64 x86_64 "$work/bench-raw" "" .venv-gil/bin/python
  whl=$(ls "$work"/bench-raw/quoril-*-cp313-cp313-*.whl)
  env=$work/bench-venv
  rm -rf "$env"
  "$(.venv-gil/bin/python -c 'import sys; print(sys._base_executable)')" -m venv "$env"
  "$env/bin/python" -m pip install -q --no-index "$whl"
  log "instruction counts of $(basename "$whl")"
  exec "$env/bin/python" -P bench/instructions.py "$bench"
fi

rm -rf dist "$work/raw" "$work/check"
mkdir -p dist "$work/raw" "$work/check"
tools/bootstrap.sh --next --bullseye --arm64

# id, root, interpreter in the root, test requirements, architecture
WHEELS="
cp313-x86_64   debian-bullseye     /opt/quoril/cpython-3.13.*[0-9]/bin/python3.13 test-gil x86_64
cp313t-x86_64  debian-bullseye     /opt/quoril/cpython-3.13.*t/bin/python3.13t    test-ft  x86_64
cp313-aarch64  debian-trixie-arm64 /usr/bin/python3.13                            test-gil aarch64
cp313t-aarch64 debian-trixie-arm64 /opt/cpython-3.13.*t/bin/python3.13t           test-ft  aarch64
cp314-x86_64   debian-sid          /usr/bin/python3.14                            test-gil x86_64
cp315-x86_64   debian-sid          /usr/bin/python3.15                            test-gil x86_64
"

# The interpreter's path inside its root, the glob resolved.
in_root_path() {
  local root=$1 pattern=$2 found
  found=$(compgen -G "$root$pattern") || { log "no $pattern in $root"; return 1; }
  found=${found%%$'\n'*}
  echo "${found#"$root"}"
}

tools_venv=$work/tools
[ -x "$tools_venv/bin/python" ] \
  || "$(.venv-gil/bin/python -c 'import sys; print(sys._base_executable)')" -m venv "$tools_venv"
"$tools_venv/bin/python" -m pip install -q -r requirements/wheel.txt

declare -A wheel_of seconds
mapfile -t rows < <(grep . <<<"$WHEELS")
for row in "${rows[@]}"; do
  read -r id rootname pattern req arch <<<"$row"
  case $skip in *" $id "*) log "not building $id (skipped)"; continue ;; esac
  root=$cache/$rootname
  start=$SECONDS
  log "building $id for the interpreter of $rootname"
  if ! py=$(in_root_path "$root" "$pattern") \
     || ! tools/in-root.sh "$root" tools/wheel-in.sh venv "$py" "/opt/quoril/venv-$id" "requirements/$req.txt"; then
    fail "$id: no venv for its suite in $rootname"
    continue
  fi
  if ! build_wheel "$id" "$arch" "$work/raw" "$root" "$py"; then
    fail "$id: the wheel did not build for $py of $rootname"
    continue
  fi
  raw=$(ls "$work"/raw/quoril-*-cp3[0-9][0-9]-"${id%-*}"-*"$arch".whl)
  if ! PATH=$here/$tools_venv/bin:$PATH "$tools_venv/bin/auditwheel" repair -w dist "$raw" \
       >"$work/raw/$id.auditwheel.log" 2>&1; then
    cat "$work/raw/$id.auditwheel.log" >&2
    fail "$id: auditwheel refused the wheel built for $rootname"
    continue
  fi
  wheel_of[$id]=$(ls dist/quoril-*-cp3[0-9][0-9]-"${id%-*}"-*"$arch".whl)
  seconds[$id]=$((SECONDS - start))
done

log "the sdist"
.venv-gil/bin/python -c 'from scikit_build_core.build import build_sdist; build_sdist("dist")' >/dev/null

# Each wheel's tag and the newest glibc symbol version its extension asks for.
"$tools_venv/bin/python" - "$GLIBC" dist/*.whl <<'PY' || fail "a wheel's tag or glibc symbols are newer than manylinux_$GLIBC"
import io, sys, zipfile
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection
limit = tuple(map(int, sys.argv[1].split(".")))
ok = True
for whl in sys.argv[2:]:
    z = zipfile.ZipFile(whl)
    (so,) = [n for n in z.namelist() if n.endswith(".so")]
    elf = ELFFile(io.BytesIO(z.read(so)))
    versions = set()
    for sec in elf.iter_sections():
        if isinstance(sec, GNUVerNeedSection):
            for _, auxes in sec.iter_versions():
                versions |= {a.name for a in auxes if a.name.startswith("GLIBC_")}
    newest = max(tuple(map(int, v[6:].split("."))) for v in versions)
    tag_ok = f"manylinux_{limit[0]}_{limit[1]}_" in whl
    ok &= tag_ok and newest <= limit
    print(f"{whl.split('/')[-1]}: newest symbol GLIBC_{'.'.join(map(str, newest))}",
          "" if tag_ok else "(tag not manylinux_%d_%d)" % limit)
sys.exit(0 if ok else 1)
PY
"$tools_venv/bin/twine" check --strict dist/* || fail "twine check --strict refused a file in dist/"

# The run directory of a proof: what the suite reads, outside the tree.
run_dir() {
  local run=$here/$work/check/$1
  mkdir -p "$run/bench" "$run/docs"
  cp -r tests "$run/tests"
  cp -r bench/data "$run/bench/data"
  cp README.md "$run/"
  cp docs/*.md "$run/docs/"
  cp -r docs/examples "$run/docs/examples"
  mkdir -p "$run/fuzz/corpus"
  cp fuzz/fuzz_targets.py "$run/fuzz/"
  cp -r fuzz/corpus/unpackb "$run/fuzz/corpus/unpackb"
  echo "$run"
}

for row in "${rows[@]}"; do
  read -r id rootname pattern req arch <<<"$row"
  [ -n "${wheel_of[$id]:-}" ] || continue
  case $untested in *" $id "*) log "not testing $id (untested)"; continue ;; esac
  root=$cache/$rootname
  whl=$(basename "${wheel_of[$id]}")
  typing=
  [ "$arch" = x86_64 ] && [ "${id%%-*}" != cp314 ] && [ "${id%%-*}" != cp315 ] && typing=--typing
  start=$SECONDS
  log "proving $whl in $rootname"
  tools/in-root.sh "$root" tools/wheel-in.sh prove "/opt/quoril/venv-$id/bin/python" \
      "$here/dist/$whl" "$(run_dir "$id")" $typing \
    || fail "$whl: its suite failed in $rootname"
  seconds[$id]=$((${seconds[$id]} + SECONDS - start))
  log "$id: built and tested in ${seconds[$id]} s"
done

ls -l dist
if [ ${#failed[@]} -gt 0 ]; then
  log "make wheel failed:"
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
