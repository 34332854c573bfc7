# Writes the header describing the embedded assets: size of each uncompressed file and its
# modification time (seconds since the epoch), taken when the asset is built.
# -DOUT=<header> -DBASH=<file> -DBUSYBOX=<file>
file(SIZE "${BASH}" _bash_size)
file(TIMESTAMP "${BASH}" _bash_mtime "%s" UTC)
file(SIZE "${BUSYBOX}" _bb_size)
file(TIMESTAMP "${BUSYBOX}" _bb_mtime "%s" UTC)
set(_text "#pragma once
#define ZV_ASSET_BASH_SIZE ${_bash_size}
#define ZV_ASSET_BASH_MTIME ${_bash_mtime}
#define ZV_ASSET_BUSYBOX_SIZE ${_bb_size}
#define ZV_ASSET_BUSYBOX_MTIME ${_bb_mtime}
")
file(WRITE "${OUT}.tmp" "${_text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
