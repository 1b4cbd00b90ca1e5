#!/usr/bin/env bash
# The library's suite again, built with ThreadSanitizer in a tree of its
# own: the concurrency tests drive every export from many threads.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_native_packages
# On the system's shared libzmq, which the suppressions name: our locking
# is the same whichever libzmq the library links.
build_native tsan -DPELORIN_SANITIZE_THREAD=ON -DPELORIN_BUILD_PROGRAMS=OFF -DPELORIN_SYSTEM_ZMQ=ON 2>/dev/null
TSAN_OPTIONS="halt_on_error=1 suppressions=$REPO/tests/tsan.supp" \
  ctest --test-dir "$BUILD_ROOT/tsan" --output-on-failure -j "$JOBS" -L library
