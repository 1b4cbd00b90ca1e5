#!/usr/bin/env bash
# PelorinServer and PelorinClient driven as a user drives them, through
# pseudo-terminals, with pyzmq as an independent peer; and the main-job
# command. Both programs work only on port 5555, so the run holds the lock
# that every user of that port on this machine takes, and the tests run one
# after the other.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_native_packages
build_native default
programs=$BUILD_ROOT/default/programs

lock=/tmp/pelorin-5555.lock
status=0
PELORIN_SERVER=$programs/PelorinServer PELORIN_CLIENT=$programs/PelorinClient \
  PYTHONDONTWRITEBYTECODE=1 \
  flock -w 600 -E 75 "$lock" \
  /usr/bin/python3 -m pytest -p no:cacheprovider -v "$REPO/tests/programs" || status=$?
if [ "$status" = 75 ]; then
  echo "tier programs: port 5555 stayed in use by another run holding $lock for 600 s" >&2
fi
exit "$status"
