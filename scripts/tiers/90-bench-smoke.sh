#!/usr/bin/env bash
# The bench command once in its smoke mode, so that it cannot rot: it must
# build, run every measurement and leave its table, CSV files and plot. No
# performance target is judged here.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
need_native_packages
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$REPO/bench/test_bench_smoke.py"
