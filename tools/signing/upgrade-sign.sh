#!/usr/bin/env bash
# Signs agent program files for boxes whose settings carry `upgrade_public_key`: the box then
# downloads "<file URL>.sig" beside each new program file and installs only what this key
# signed (Ed25519, a detached raw signature as `openssl pkeyutl -rawin` makes it).
#
#   upgrade-sign.sh keygen <dir>          writes <dir>/upgrade.key (private, 0600) and
#                                         <dir>/upgrade.pub (goes into the boxes' settings)
#   upgrade-sign.sh sign <key> <file>     writes <file>.sig
#   upgrade-sign.sh verify <pub> <file>   checks <file>.sig
#   upgrade-sign.sh settings <pub>        prints the settings.yaml lines for the boxes
set -euo pipefail

die() { echo "upgrade-sign: $*" >&2; exit 2; }

case "${1:-}" in
  keygen)
    dir="${2:?usage: upgrade-sign.sh keygen <dir>}"
    mkdir -p "$dir"
    [ -e "$dir/upgrade.key" ] && die "$dir/upgrade.key exists; not overwriting a signing key"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/upgrade.key")
    openssl pkey -in "$dir/upgrade.key" -pubout -out "$dir/upgrade.pub"
    echo "private key: $dir/upgrade.key (keep it off the boxes)"
    echo "public key:  $dir/upgrade.pub"
    ;;
  sign)
    key="${2:?usage: upgrade-sign.sh sign <key> <file>}"
    file="${3:?usage: upgrade-sign.sh sign <key> <file>}"
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$file" -out "$file.sig"
    echo "$file.sig"
    ;;
  verify)
    pub="${2:?usage: upgrade-sign.sh verify <pub> <file>}"
    file="${3:?usage: upgrade-sign.sh verify <pub> <file>}"
    openssl pkeyutl -verify -pubin -inkey "$pub" -rawin -in "$file" -sigfile "$file.sig"
    ;;
  settings)
    pub="${2:?usage: upgrade-sign.sh settings <pub>}"
    echo "upgrade_public_key: |"
    sed 's/^/  /' "$pub"
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
