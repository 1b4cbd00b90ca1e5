#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
# Installs the build into a scratch prefix, then builds and runs the same
# small program against it twice: as a CMake project (find_package) and as
# a make project (pkg-config).
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
export LD_LIBRARY_PATH=$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}

cmake -S "$source/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
PKG_CONFIG_PATH=$libdir make -s -C "$source/consumer" -f Makefile.pkgconfig \
  OUT="$scratch/make-consumer"
"$scratch/make-consumer"
