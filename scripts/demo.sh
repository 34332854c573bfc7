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
export ZORVANE_WORKSPACE="$WS"
echo "== a script's view: built-in functions called back through the executable"
"$WS/.psh/bin/bash" -c "
  nodeinfo() { \"$EXE\" ::: nodeinfo \"\$@\"; }
  nodeinfo network update -name=eth0 -bw=100 -ip4=10.0.0.5 -port=22,80
  nodeinfo jq '.tables.manual.network.lines[0]'
"
echo "== process manager: a supervised service"
"$EXE" service enable -n demo-sleep -- sleep 300
"$EXE" service list
"$EXE" service kill 2>&1 | tail -n 1
echo "== $WS:"
ls -la "$WS" "$WS/.psh/bin" 2>/dev/null || true
echo "== zorvane.log:"
cat "$WS/zorvane.log"
kill -TERM "$PID"
wait "$PID" || true
echo "== stopped (exit after SIGTERM); last log lines:"
tail -n 3 "$WS/zorvane.log"
rm -rf "$WS"
