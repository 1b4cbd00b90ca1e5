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
