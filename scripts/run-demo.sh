#!/usr/bin/env bash
# The main job: builds PelorinServer and PelorinClient, starts the echo
# server in the background, runs the client against it in the foreground so
# that its ten exchanges show as they happen, then stops the server cleanly
# (SIGTERM) and shows what the server printed. Ends by itself; exits
# non-zero when any step fails, for example when port 5555 is taken.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_packages cmake make g++ pkg-config libzmq3-dev

log "building PelorinServer and PelorinClient"
tree=$BUILD_ROOT/demo
cmake -S "$REPO" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$tree" -j "$JOBS" --target PelorinServer PelorinClient >/dev/null
server_program=$tree/programs/PelorinServer
client_program=$tree/programs/PelorinClient

scratch=$(mktemp -d)
server_pid=
cleanup() {
  # Only when this script leaves early: the server it started goes with it.
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  printf 'run-demo: %s\n' "$*" >&2
  exit 1
}

show_server_output() {
  log "what PelorinServer printed"
  cat "$scratch/server.out"
}

# Waits up to $1 tenths of a second for the server to end; true if it did.
server_ended_within() {
  local tenths=$1
  while [ "$tenths" -gt 0 ]; do
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.1
    tenths=$((tenths - 1))
  done
  ! kill -0 "$server_pid" 2>/dev/null
}

log "starting PelorinServer on port 5555"
# Its input is not the terminal: the terminal stays with the client, and the
# server ends by a signal, not a key.
"$server_program" </dev/null >"$scratch/server.out" 2>&1 &
server_pid=$!
ready=no
for _ in $(seq 100); do
  if grep -q '^Waiting client requests' "$scratch/server.out"; then
    ready=yes
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" != yes ]; then
  status=0
  if server_ended_within 10; then
    wait "$server_pid" || status=$?
  fi
  server_pid=
  show_server_output
  fail "PelorinServer did not start (status $status); is port 5555 taken by another program?"
fi

log "running PelorinClient against it"
# Input from /dev/null, so the client's closing "Press any key..." ends at
# once instead of waiting for someone at the keyboard.
client_status=0
timeout --foreground 120 "$client_program" </dev/null | tee "$scratch/client.out" ||
  client_status=$?

log "stopping PelorinServer"
server_status=0
kill -TERM "$server_pid" 2>/dev/null || true
if ! server_ended_within 100; then
  kill -KILL "$server_pid" 2>/dev/null || true
  server_status=killed
fi
if [ "$server_status" = killed ]; then
  wait "$server_pid" 2>/dev/null || true
else
  wait "$server_pid" || server_status=$?
fi
server_pid=
show_server_output

[ "$client_status" = 0 ] || fail "PelorinClient failed (status $client_status)"
[ "$server_status" = 0 ] || fail "PelorinServer did not end cleanly (status $server_status)"
answered=$(grep -c -x 'Sending: client 0 - Response: HELLO client 0 !!!' "$scratch/client.out" || true)
[ "$answered" = 10 ] || fail "only $answered of the ten requests were answered"
log "demo done: ten requests answered"
