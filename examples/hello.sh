#  runAt: @boot
#  timeout: 1m
#  apis: uninstall
# ----------------
# Installs a greeting file under the workspace and registers its folder as a cache path in
# the node facts (the nodeinfo built-in function). The greeting comes from device.yaml.
dir="$ZORVANE_WORKSPACE/examples/hello"
file="$dir/greeting.txt"

if [ "$1" = uninstall ]; then
  nodeinfo storage delete "$dir"
  rm -rf "$dir"
  exit 0
fi

want="${ZORVANE_GREETING:-hello} from $ZORVANE_DEVICE_ID"
if [ -f "$file" ] && [ "$(cat "$file")" = "$want" ]; then
  echo "N|greeting already installed"
  exit 0
fi
mkdir -p "$dir" && printf '%s\n' "$want" > "$file" || { echo "F|cannot write $file"; exit 0; }
nodeinfo storage update -path="$dir" -size=1 -type=example || { echo "F|nodeinfo refused the cache path"; exit 0; }
echo "cache paths: $(nodeinfo storage paths)"
echo "C|installed $file"
