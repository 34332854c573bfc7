#  runAt: @boot
# ----------------
# Fails on purpose, with the reason the operator sees in the state report: the file it
# needs is not there.
license="$ZORVANE_WORKSPACE/examples/license.key"
if [ ! -s "$license" ]; then
  echo "F|missing license file $license"
  exit 0
fi
echo "S|licensed"
