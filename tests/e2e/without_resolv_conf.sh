#!/bin/sh
# Runs a command in a mount namespace of its own where /etc/resolv.conf does not exist, as
# on an Android box: /etc is a tmpfs holding every other entry of the real /etc, bound in.
set -eu
exec unshare --mount --propagation private sh -eu -c '
  orig="$(mktemp -d)"
  mount --bind /etc "$orig"
  mount -t tmpfs -o mode=0755 tmpfs /etc
  for e in "$orig"/* "$orig"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n="${e##*/}"
    [ "$n" = resolv.conf ] && continue
    if [ -L "$e" ]; then
      ln -s "$(readlink "$e")" "/etc/$n"
    elif [ -d "$e" ]; then
      mkdir "/etc/$n" && mount --bind "$e" "/etc/$n"
    else
      : > "/etc/$n" && mount --bind "$e" "/etc/$n"
    fi
  done
  exec "$@"' sh "$@"
