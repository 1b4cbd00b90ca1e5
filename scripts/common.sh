# shellcheck shell=bash
# Shared by the scripts in this folder: source it, do not run it.
# Sets REPO to the checkout's top folder.
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# How many compile and test jobs run at once (PELORIN_JOBS, default: every processor).
JOBS=${PELORIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Build trees live here; point it elsewhere to keep two runs apart.
BUILD_ROOT=${PELORIN_BUILD_ROOT:-$REPO/build}
export PELORIN_BUILD_ROOT=$BUILD_ROOT

log() { printf '\n==> %s\n' "$*"; }

# Installs the named Debian packages that are missing, with apt-get only.
need_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if [ -z "${PELORIN_APT_UPDATED:-}" ]; then
    "${sudo[@]}" apt-get update -qq
    export PELORIN_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What a native build and its tests need.
need_native_packages() {
  need_packages cmake make g++ pkg-config libzmq3-dev googletest libgtest-dev \
    python3 python3-zmq python3-pytest
}

# Installs clang with the sanitizer and libFuzzer runtimes of its own
# version, whichever version the release's clang is.
need_clang_with_runtimes() {
  need_packages clang
  local major
  major=$(clang -dumpversion | cut -d. -f1)
  need_packages "libclang-rt-$major-dev"
}

# Configures and builds the native tree $BUILD_ROOT/NAME with extra CMake options.
build_native() {
  local name=$1
  shift
  cmake -S "$REPO" -B "$BUILD_ROOT/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_ROOT/$name" -j "$JOBS" >/dev/null
}

# fetch_debian_source DIR PACKAGE: downloads Debian's source package PACKAGE
# (the .dsc and the files it names) into DIR, through a private apt
# configuration whose only sources are the deb-src twins of this machine's
# own deb entries: no host name is written down anywhere, the system's apt
# lists stay untouched, and apt checks every download against the
# archive's signed index.
fetch_debian_source() {
  local dir=$1 package=$2
  local apt=$dir/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  local found=0 file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    sed -E 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$apt/sources.list.d/main.list"
    found=1
  fi
  [ "$found" -eq 1 ] || { echo "no apt sources on this machine" >&2; return 1; }
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=$(id -un)")
  log "fetching the $package source package"
  apt-get "${opts[@]}" -qq update
  (cd "$dir" && apt-get "${opts[@]}" -qq source --download-only "$package")
}
