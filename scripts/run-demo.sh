#!/usr/bin/env bash
# The main job: builds the library, then runs a client and a server of it
# against each other end to end.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_native_packages
build_native default
"$BUILD_ROOT/default/tests/pelorin_example"
