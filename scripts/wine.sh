# Shared by the Windows tiers: source it after common.sh, do not run it.

# Takes the Wine prefix $WINEPREFIX (made for $WINEARCH) for this run and
# starts its server; the server stops when the run ends. Runs that share a
# prefix take turns, since each one stops the prefix's server at its end.
# The turn is a lock on descriptor 9 of the calling shell; what the shell
# starts while it holds the prefix goes through `unlocked`, so that no
# program that outlives the run (a Wine service, a Windows program a
# failed test left behind) keeps the next run waiting.
start_wine_prefix() {
  local wine_log=$1
  export WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  if ! flock -w 1200 9; then
    echo "the Wine prefix $WINEPREFIX stayed taken for 1200 s, by: $(lock_holders "$WINEPREFIX.lock")" >&2
    return 1
  fi
  trap 'unlocked wineserver -k >/dev/null 2>&1 || true' EXIT
  # A persistent server first, then the prefix's services, which start with
  # the first program and outlive it: they get a file for their output,
  # never the pipe of a test. A server that already runs persistently
  # (started by hand) makes -p exit 2, and serves as well.
  # The server's own complaints (an assertion of Wine's) go to the log,
  # which tests that lose the server read (PELORIN_WINE_LOG).
  export PELORIN_WINE_LOG=$wine_log
  : >"$wine_log"
  unlocked wineserver -p >>"$wine_log" 2>&1 || [ $? -eq 2 ]
  log "Wine prefix $WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" unlocked wineboot -i >>"$wine_log" 2>&1
}

# Runs a command without the Wine prefix's lock (see start_wine_prefix).
unlocked() {
  "$@" 9>&-
}

# The processes that hold FILE open, a "PID command" each.
lock_holders() {
  local file descriptor pid
  file=$(readlink -f "$1")
  for descriptor in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$descriptor" 2>/dev/null)" = "$file" ]; then
      pid=${descriptor#/proc/}
      pid=${pid%%/*}
      printf '%s %s; ' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

# The library's suite under Wine, then the Python checks of tests/windows
# for the files of one bitness.
run_windows_checks() {
  local bits=$1 build=$2
  log "library tests under Wine ($bits-bit)"
  unlocked ctest --test-dir "$build" --output-on-failure -j "$JOBS" -L library
  log "$bits-bit Windows files, terminal stand-ins, include files, examples, peers across systems"
  PELORIN_WINDOWS_BITS=$bits PELORIN_WINDOWS_BUILD=$build PELORIN_NATIVE_BUILD=$BUILD_ROOT/default \
    PYTHONDONTWRITEBYTECODE=1 \
    unlocked /usr/bin/python3 -m pytest -p no:cacheprovider -rsx -v "$REPO/tests/windows"
}
