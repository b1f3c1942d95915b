#!/usr/bin/env bash
# Sets up both interpreters and the two virtual environments; safe to run again.
#   tools/bootstrap.sh            -> .venv (3.13t) and .venv-gil (3.13)
#   tools/bootstrap.sh --debug    -> also a --with-pydebug free-threaded build
#   tools/bootstrap.sh --tsan     -> also a --with-thread-sanitizer free-threaded build
#   tools/bootstrap.sh --next     -> also a Debian unstable root with CPython 3.14 and 3.15
#                                    (tools/next.sh makes its venvs and runs the suite there)
#   tools/bootstrap.sh --bullseye -> also a Debian 11 root (glibc 2.31) with a 3.13 and a
#                                    3.13t built there from the same source
#   tools/bootstrap.sh --arm64    -> also a Debian 13 arm64 root, run under qemu-user-static,
#                                    with Debian's python3.13 and a 3.13t cross-built for it
#   tools/bootstrap.sh --interpreters -> only builds both from source and prints their paths
#                                    (what --bullseye runs inside its root)
# Prints nothing but progress; interpreters are cached under ~/.cache/quoril.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORIL_CACHE:-$HOME/.cache/quoril}
mkdir -p "$cache"
want_debug=0 want_tsan=0 want_next=0 want_bullseye=0 want_arm64=0 only_interpreters=0
for a in "$@"; do
  case $a in
    --debug) want_debug=1 ;;
    --tsan) want_tsan=1 ;;
    --next) want_next=1 ;;
    --bullseye) want_bullseye=1 ;;
    --arm64) want_arm64=1 ;;
    --interpreters) only_interpreters=1 ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done

log() { printf '[bootstrap] %s\n' "$*" >&2; }

# "$1" is a python; "$2" is 1 for a free-threaded build, 0 for a default one.
is_313_build() {
  "$1" - "$2" <<'PY' >/dev/null 2>&1
import sys, sysconfig
want = sys.argv[1] == "1"
ft = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
sys.exit(0 if sys.version_info[:2] == (3, 13) and ft == want else 1)
PY
}

# The Debian archive the machine's apt sources name.
debian_mirror() {
  local uri
  uri=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null \
          | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
  fi
  [ -n "$uri" ] || { log "no Debian archive found in the apt sources"; exit 1; }
  echo "$uri"
}

# Debian's source package gives a known, patched-upstream tarball without reaching
# anything but the distribution archive.
fetch_source() {
  local src=$cache/src
  if compgen -G "$src/python3.13_*.orig.tar.xz" >/dev/null; then
    ls "$src"/python3.13_*.orig.tar.xz | sort -V | tail -n1
    return
  fi
  mkdir -p "$src"
  local list=/etc/apt/sources.list.d/quoril-deb-src.sources
  if [ ! -f "$list" ]; then
    local uri
    uri=$(debian_mirror)
    log "adding a deb-src entry for trixie"
    printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" >"$list"
  fi
  apt-get update -qq >&2
  command -v dpkg-source >/dev/null || apt-get install -y -qq dpkg-dev >&2
  (cd "$src" && apt-get source --download-only -qq python3.13 >&2)
  ls "$src"/python3.13_*.orig.tar.xz | sort -V | tail -n1
}

# build_python <suffix> <configure flags...>; prints the interpreter's path.
# PATCHES names patch files (-p1) to apply to the source first; the install
# records them, so a changed set rebuilds.
build_python() {
  local suffix=$1; shift
  local tarball version prefix work stamp p
  tarball=$(fetch_source)
  version=$(basename "$tarball" | sed -E 's/^python3\.13_([0-9.]+)\.orig\.tar\.xz$/\1/')
  prefix=$cache/cpython-$version$suffix
  stamp=$(for p in ${PATCHES:-}; do sha256sum <"$p"; done | sha256sum | cut -d' ' -f1)
  # Runs in a subshell of its caller: the lock is held until this build is in
  # place, so that two runs at once (CI beside a session) never share a half-built prefix.
  exec 9>"$cache/.cpython-$version$suffix.lock"
  flock 9
  if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp" ]; then
    installed_python "$prefix"; return
  fi
  rm -rf "$prefix"
  work=$(mktemp -d)
  log "building CPython $version$suffix ($*) in $work"
  tar -xJf "$tarball" -C "$work"
  for p in ${PATCHES:-}; do patch -d "$work"/Python-*/ -p1 -s <"$p" >&2; done
  (
    cd "$work"/Python-*/
    ./configure --prefix="$prefix" --with-ensurepip=install "$@" >"$work/configure.log" 2>&1 \
      || { tail -n 40 "$work/configure.log" >&2; exit 1; }
    make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
    make install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
  )
  # The source tree is kept beside the install for its headers, docs and suppressions.
  rm -rf "$prefix.src" && mv "$work"/Python-*/ "$prefix.src"
  rm -rf "$work"
  echo "$stamp" >"$prefix/.complete"
  installed_python "$prefix"
}

# The interpreter of an install prefix: python3.13td, python3.13t or python3.13.
installed_python() {
  local exe
  for exe in "$1"/bin/python3.13td "$1"/bin/python3.13t "$1"/bin/python3.13; do
    [ -x "$exe" ] && { echo "$exe"; return; }
  done
  return 1
}

find_free_threaded() {
  local p
  p=$(command -v python3.13t 2>/dev/null || true)
  if [ -n "$p" ] && is_313_build "$p" 1; then echo "$p"; return; fi
  p=$(build_python t --disable-gil)
  is_313_build "$p" 1 || { log "$p is not a free-threaded 3.13"; exit 1; }
  echo "$p"
}

find_default() {
  local p
  for p in "$(command -v python3.13 2>/dev/null || true)" \
           "$(pyenv root 2>/dev/null)"/versions/3.13*/bin/python3.13; do
    [ -n "$p" ] && [ -x "$p" ] && is_313_build "$p" 0 && { echo "$p"; return; }
  done
  p=$(build_python "" )
  is_313_build "$p" 0 || { log "$p is not a default 3.13 build"; exit 1; }
  echo "$p"
}

# apt_need <command> <packages...>: installs the packages when the command is missing.
apt_need() {
  local cmd=$1; shift
  command -v "$cmd" >/dev/null && return
  log "installing $* (apt-get)"
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "$@" >&2
}

# build_root <name> <suite> <arch> <packages> [<finish function>]: a Debian root in the
# cache, built once; a changed package list or finish function rebuilds it. The finish
# function gets the root's path before it is marked complete. Prints its path.
build_root() {
  local name=$1 suite=$2 arch=$3 packages=$4 finish=${5:-}
  local root=$cache/$name stamp partial log=$cache/$name.log
  # The package list alone for a root with no finish step: the unstable root's stamp as
  # older checkouts sharing this cache compute it, so that none of them rebuilds it.
  stamp=$( (echo $packages; [ -z "$finish" ] || declare -f "$finish") | sha256sum | cut -d' ' -f1)
  exec 9>"$cache/$name.lock"
  flock 9
  if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$stamp" ]; then
    exec 9>&-; echo "$root"; return
  fi
  partial=$root.partial
  # A root with something still mounted in it must not be deleted through the mount.
  if grep -qE " ($root|$partial)/" /proc/mounts; then
    log "$root has mounts in it; not rebuilding it"; exit 1
  fi
  apt_need debootstrap debootstrap
  [ "$arch" = amd64 ] || need_emulator "$arch"
  rm -rf "$root" "$partial"
  log "making a Debian $suite $arch root in $root (a few minutes; log in $log)"
  debootstrap --variant=minbase --arch="$arch" "$suite" "$partial" "$(debian_mirror)" >"$log" 2>&1 \
    || { tail -n 40 "$log" >&2; exit 1; }
  # This machine's clock may run past the Valid-Until of the archive's Release file.
  echo 'Acquire::Check-Valid-Until "false";' >"$partial/etc/apt/apt.conf.d/99quoril"
  "$here/tools/in-root.sh" "$partial" sh -c \
    "apt-get update -qq && apt-get install -y -qq --no-install-recommends $(echo $packages) && apt-get clean" \
    >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
  [ -z "$finish" ] || "$finish" "$partial" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
  echo "$stamp" >"$partial/.complete"
  mv "$partial" "$root"
  exec 9>&-
  echo "$root"
}

# need_emulator <debian arch>: qemu-user-static registered with binfmt_misc, so the
# root's binaries run here (the F flag lets them run inside a chroot).
need_emulator() {
  local q=$1
  [ "$q" = arm64 ] && q=aarch64
  apt_need "qemu-$q-static" qemu-user-static binfmt-support
  [ -f /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -f "/proc/sys/fs/binfmt_misc/qemu-$q" ] || update-binfmts --enable "qemu-$q" >&2
}

# The Debian unstable root for CPython 3.14 and 3.15.
NEXT_PACKAGES="python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
  g++ cmake make ca-certificates"

# Debian 11: glibc 2.31, older than the machine's, where the wheels must install and pass.
# It keeps its own cache in /opt/quoril, where this script builds both 3.13s.
BULLSEYE_PACKAGES="gcc make libc6-dev zlib1g-dev libffi-dev libssl-dev libbz2-dev liblzma-dev
  libsqlite3-dev xz-utils ca-certificates"
bullseye_interpreters() {
  local root=$1
  mkdir -p "$root/opt/quoril/src"
  cp "$(fetch_source)" "$root/opt/quoril/src/"
  "$here/tools/in-root.sh" "$root" env QUORIL_CACHE=/opt/quoril tools/bootstrap.sh --interpreters
}

# Debian 13 on arm64: its own python3.13 for the default build, and the libraries a
# 3.13t cross-built against it needs.
ARM64_PACKAGES="python3.13 python3.13-venv python3.13-dev cmake ninja-build libc6-dev zlib1g-dev
  libffi-dev libssl-dev libbz2-dev liblzma-dev libsqlite3-dev ca-certificates"
# The 3.13t for the arm64 root: the bootstrap's source cross-compiled here by Debian's
# aarch64 gcc against the root's libraries, with this machine's 3.13t as the build
# python, into /opt of the root; pip is added there under emulation.
arm64_free_threaded() {
  local root=$1 tarball version work ft
  ft=$(find_free_threaded)
  apt_need aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu
  tarball=$(fetch_source)
  version=$(basename "$tarball" | sed -E 's/^python3\.13_([0-9.]+)\.orig\.tar\.xz$/\1/')
  work=$(mktemp -d)
  tar -xJf "$tarball" -C "$work" || return 1
  # Called where errexit is off, so each step checks its own status. The cache variables
  # answer what configure cannot run a program to find out.
  (
    cd "$work"/Python-*/ || exit 1
    export PKG_CONFIG_SYSROOT_DIR=$root
    export PKG_CONFIG_LIBDIR=$root/usr/lib/aarch64-linux-gnu/pkgconfig:$root/usr/share/pkgconfig
    ./configure CC="aarch64-linux-gnu-gcc --sysroot=$root" --host=aarch64-linux-gnu \
      --build=x86_64-pc-linux-gnu --with-build-python="$ft" --prefix="/opt/cpython-${version}t" \
      --disable-gil --with-ensurepip=no ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no \
      ac_cv_buggy_getaddrinfo=no || exit 1
    make -j"$(nproc)" || exit 1
    make install DESTDIR="$root" || exit 1
  ) || { rm -rf "$work"; return 1; }
  rm -rf "$work"
  "$here/tools/in-root.sh" "$root" "/opt/cpython-${version}t/bin/python3.13t" -m ensurepip
}

# make_venv <dir> <python> <requirements file>
make_venv() {
  local dir=$1 py=$2 req=$3
  if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -c 'import sys' 2>/dev/null \
     || [ "$("$dir/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null)" != "$py" ]; then
    log "creating $dir on $py"
    rm -rf "$dir"
    "$py" -m venv "$dir"
  fi
  local stamp=$dir/.requirements.sha
  local sum
  # The requirement files include one another, so a change to any re-installs.
  sum=$(cat "$req" "$(dirname "$req")"/*.txt | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
    "$dir/bin/python" -m pip install -q --upgrade pip >&2
    "$dir/bin/python" -m pip install -q -r "$req" >&2
    echo "$sum" >"$stamp"
  fi
}

if [ $only_interpreters = 1 ]; then
  build_python t --disable-gil
  build_python ""
  exit 0
fi
ft=$(find_free_threaded)
gil=$(find_default)
log "free-threaded: $ft"
log "default:       $gil"
make_venv "$here/.venv" "$ft" "$here/requirements/test-ft.txt"
make_venv "$here/.venv-gil" "$gil" "$here/requirements/test-gil.txt"
# The debug build serves allocation-failure injection: it carries a fix for
# CPython 3.13's PyList_New, which on this build frees an unset item pointer
# when the item array cannot be allocated.
if [ $want_debug = 1 ]; then
  PATCHES="$here/tools/patches/list-new-nomemory.patch" \
    build_python t-debug --disable-gil --with-pydebug >/dev/null
fi
if [ $want_tsan = 1 ]; then
  command -v clang >/dev/null || apt-get install -y -qq clang >&2
  CC=clang CXX=clang++ build_python t-tsan --disable-gil --with-thread-sanitizer >/dev/null
fi
if [ $want_next = 1 ]; then
  build_root debian-sid sid amd64 "$NEXT_PACKAGES" >/dev/null
fi
if [ $want_bullseye = 1 ]; then
  build_root debian-bullseye bullseye amd64 "$BULLSEYE_PACKAGES" bullseye_interpreters >/dev/null
fi
if [ $want_arm64 = 1 ]; then
  build_root debian-trixie-arm64 trixie arm64 "$ARM64_PACKAGES" arm64_free_threaded >/dev/null
fi
exit 0
