#!/usr/bin/env bash
# The agent's main job on this machine: a local management server (zorvane-devserver) serves
# the configurations in examples/; the agent identifies the box, registers, applies them and
# reports every result; the operator runs one command on the box. Ctrl-C stops everything
# and removes the temporary workspace. Without a terminal on standard input the demo ends by
# itself once the loop has been shown.
set -uo pipefail
EXE="$(realpath "${1:-build/zorvane-agent}")"
DEV="$(dirname "$EXE")/zorvane-devserver"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WS="$(mktemp -d /tmp/zorvane-demo.XXXXXX)"
CTL="$WS/devserver.sock"
AGENT_PID="" DEV_PID="" TAIL_PIDS=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
devctl() { "$DEV" -control="$CTL" "$@"; }

cleanup() {
  trap - EXIT INT TERM
  say "stopping"
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null
    echo "agent stopped"
  fi
  # The process-manager daemon outlives the agent by design; the demo started it, so it ends it.
  ZORVANE_WORKSPACE="$WS/agent" "$EXE" service kill >/dev/null 2>&1 && echo "process-manager daemon stopped"
  if [ -n "$DEV_PID" ] && kill -0 "$DEV_PID" 2>/dev/null; then
    kill -TERM "$DEV_PID"
    wait "$DEV_PID" 2>/dev/null
    echo "zorvane-devserver stopped"
  fi
  # The followers end with the process they follow.
  for p in "${TAIL_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WS"
  echo "workspace $WS removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls a command until it succeeds, at most $1 seconds.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

say "$("$EXE" --version), workspace $WS"
"$DEV" -folder="$ROOT/examples" -control="$CTL" >"$WS/devserver.out" 2>&1 &
DEV_PID=$!
wait_for 10 devctl boxes || { echo "zorvane-devserver did not start:"; cat "$WS/devserver.out"; exit 1; }
tail -n +1 --pid="$DEV_PID" -f "$WS/devserver.out" | sed -u 's/^/[devserver] /' &
TAIL_PIDS+=($!)

say "starting the agent (serve, foreground, pointed at the devserver)"
"$EXE" serve --daemon=false --overseer.enabled=false --workspace="$WS/agent" \
  --remote-servers=127.0.0.1:22345 --api-server=http://127.0.0.1:22346 >"$WS/agent.out" 2>&1 &
AGENT_PID=$!
wait_for 10 test -s "$WS/agent/zorvane.log" || { echo "the agent did not start:"; cat "$WS/agent.out"; exit 1; }
tail -n +1 --pid="$AGENT_PID" -f "$WS/agent/zorvane.log" |
  grep --line-buffered -E 'Use box ids|Current config state|connected to server|reconcile (success|changed|failed|nothing)|Failed' |
  sed -u 's/^/[agent] /' &
TAIL_PIDS+=($!)

# Registered and all three example results reported.
reported() { [ "$(devctl boxes | grep -cE '^    (heartbeat|hello|needs-license) ')" -ge 3 ]; }
if ! wait_for 90 reported; then
  echo "no results reported within 90 s; agent output:"
  cat "$WS/agent.out"
  exit 1
fi
sleep 0.5
say "the devserver's view: connected boxes and their last results"
devctl boxes
BOX="$(devctl boxes | awk 'NR==1 {print $1}')"

say "one command on the box through the session: exec $BOX"
devctl exec "$BOX" -- 'echo "on $(hostname) as $(id -un):"; cat "$ZORVANE_WORKSPACE/examples/hello/greeting.txt"'

if [ -t 0 ]; then
  say "the agent keeps running (heartbeat every 30 s)"
  echo "Try in another terminal:"
  echo "  $DEV -control=$CTL login $BOX"
  echo "  $DEV -control=$CTL trigger $BOX sync"
  echo "Edit a script in examples/, then trigger sync to see the change applied."
  echo "Press Ctrl-C to stop."
  wait "$AGENT_PID"
  AGENT_PID=""
else
  sleep 2
fi
