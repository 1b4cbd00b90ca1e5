#!/usr/bin/env bash
# Runs every test: the library's suite natively and under ASan and UBSan,
# then each tier in scripts/tiers/ in name order. Installs what it needs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_native_packages

log "native build and library tests"
build_native default
ctest --test-dir "$BUILD_ROOT/default" --output-on-failure -j "$JOBS"

log "library tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build_native sanitize -DPELORIN_SANITIZE=ON -DPELORIN_BUILD_PROGRAMS=OFF
ctest --test-dir "$BUILD_ROOT/sanitize" --output-on-failure -j "$JOBS" -L library

log "concurrency tests under ThreadSanitizer"
build_native tsan -DPELORIN_SANITIZE_THREAD=ON -DPELORIN_BUILD_PROGRAMS=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$REPO/tests/tsan.supp" \
  ctest --test-dir "$BUILD_ROOT/tsan" --output-on-failure -j "$JOBS" -L library

for tier in "$REPO"/scripts/tiers/*.sh; do
  [ -e "$tier" ] || continue
  log "tier $(basename "$tier" .sh)"
  bash "$tier"
done
log "all tests passed"
