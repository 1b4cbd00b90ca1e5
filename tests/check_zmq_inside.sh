#!/usr/bin/env bash
# Usage: check_zmq_inside.sh LIBRARY
# LIBRARY carries libzmq inside it, so it needs no libzmq beside it at run
# time (its exports are check_exports.sh's concern).
set -euo pipefail
library=$1
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if grep -qE '(^| )libzmq' <<<"$needed"; then
  echo "$library needs a libzmq at run time: $needed"
  exit 1
fi
echo "libzmq inside; needs only: $needed"
