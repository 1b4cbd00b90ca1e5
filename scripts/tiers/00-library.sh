#!/usr/bin/env bash
# The library's suite on the native tree: GoogleTest on real libzmq peers
# over loopback, the export table and the install check.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_native_packages
build_native default
ctest --test-dir "$BUILD_ROOT/default" --output-on-failure -j "$JOBS"
