#!/usr/bin/env bash
# Runs the test tiers in scripts/tiers/, all of them in name order or the
# ones named, each to its end even after another one has failed, and ends
# with one line per tier. Every tier installs what it needs and builds what
# it tests first.
#
#   bash scripts/test.sh                     # every tier
#   bash scripts/test.sh --list              # the tiers' names
#   bash scripts/test.sh programs library    # those tiers only (10-programs works too)
set -uo pipefail
source "$(dirname "$0")/common.sh"

TIERS=$REPO/scripts/tiers

tier_names() {
  local tier
  for tier in "$TIERS"/*.sh; do
    [ -e "$tier" ] && basename "$tier" .sh
  done
}

# The tier a name on the command line means: its full name, or the name
# without its order number.
resolve_tier() {
  local wanted=$1 name
  for name in $(tier_names); do
    if [ "$wanted" = "$name" ] || [ "$wanted" = "${name#[0-9][0-9]-}" ]; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

list_tiers() {
  local name
  for name in $(tier_names); do
    printf '%-16s %s\n' "${name#[0-9][0-9]-}" "$name"
  done
}

usage() {
  echo "usage: bash scripts/test.sh [--list] [TIER...]"
  echo "tiers (short name, full name):"
  list_tiers | sed 's/^/  /'
}

selected=()
for argument in "$@"; do
  case $argument in
    --list) list_tiers; exit 0 ;;
    -h | --help) usage; exit 0 ;;
    *)
      if ! tier=$(resolve_tier "$argument"); then
        echo "no tier named '$argument'" >&2
        usage >&2
        exit 2
      fi
      [[ " ${selected[*]} " == *" $tier "* ]] || selected+=("$tier")
      ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || mapfile -t selected < <(tier_names)

# The packages most tiers share, once for all: on a fresh machine the
# tiers then need not each read apt's package lists again.
need_native_packages

summary=()
failures=0
for tier in "${selected[@]}"; do
  log "tier $tier"
  started=$SECONDS
  if bash "$TIERS/$tier.sh"; then
    result=passed
  else
    result=failed
    failures=$((failures + 1))
  fi
  summary+=("$(printf '%-6s %-18s %5d s' "$result" "$tier" $((SECONDS - started)))")
done

log "summary"
printf '%s\n' "${summary[@]}"
if [ "$failures" -gt 0 ]; then
  echo "$failures of ${#selected[@]} tiers failed"
  exit 1
fi
echo "all ${#selected[@]} tiers passed"
