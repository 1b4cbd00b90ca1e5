#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY DEF_FILE
# The dynamic symbol table of LIBRARY must define the names of DEF_FILE and
# nothing else.
set -euo pipefail
library=$1 def=$2
expected=$(awk '/^EXPORTS/{on=1; next} on && NF {sub(/[=@].*/, "", $1); print $1}' "$def" | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exports, as listed"
