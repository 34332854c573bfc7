#  runAt: @boot,30s
#  timeout: 10s
# ----------------
# Runs at start and again every 30 seconds: writes the time of its last run.
file="$ZORVANE_WORKSPACE/examples/heartbeat"
mkdir -p "$(dirname "$file")"
now=$(date +%H:%M:%S)
echo "$now" > "$file"
echo "S|beat at $now"
