#!/usr/bin/env bash
# The library's suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_native_packages
build_native sanitize -DPELORIN_SANITIZE=ON -DPELORIN_BUILD_PROGRAMS=OFF
ctest --test-dir "$BUILD_ROOT/sanitize" --output-on-failure -j "$JOBS" -L library
