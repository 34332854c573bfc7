#!/usr/bin/env bash
# Runs the main job of the agent on a fresh temporary workspace and shows its log.
set -euo pipefail
EXE="$(realpath "${1:-build/zorvane-agent}")"
WS="$(mktemp -d /tmp/zorvane-demo.XXXXXX)"
echo "== $("$EXE" --version)"
echo "== workspace: $WS"
ZORVANE_WORKSPACE="$WS" "$EXE" serve --daemon=false --overseer.enabled=false --pm.enabled=false \
  --log-level=debug &
PID=$!
sleep 3
echo "== $WS:"
ls -la "$WS" "$WS/.psh/bin" 2>/dev/null || true
echo "== zorvane.log:"
cat "$WS/zorvane.log"
kill -TERM "$PID"
wait "$PID" || true
echo "== stopped (exit after SIGTERM); last log lines:"
tail -n 3 "$WS/zorvane.log"
rm -rf "$WS"
