#!/usr/bin/env bash
# This command itself (scripts/test.sh) on planted tiers: the selection by
# name, every tier run after a failure, the summary and the exit status;
# and the checkout's documentation: every relative link of the README and
# docs/ resolves, and the release's reference links only inside itself.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

need_native_packages
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -v "$REPO/tests/command" "$REPO/tests/docs"
