// The embedded files: bash and BusyBox gzip-compressed, the utility script as text.
// The build passes their paths as ZV_BASH_GZ, ZV_BUSYBOX_GZ and ZV_QZUTILS_SH;
// embed/asset_meta.h (generated) holds the uncompressed sizes and modification times.
#include "common/incbin.h"
#include "embed/asset_meta.h"

  .section .rodata.zv_embed, "a"
  ZV_INCBIN(zv_bash_gz, ZV_BASH_GZ)
  ZV_INCBIN(zv_busybox_gz, ZV_BUSYBOX_GZ)
  ZV_INCBIN(zv_qzutils_sh, ZV_QZUTILS_SH)

  .balign 8
  .globl zv_bash_meta
zv_bash_meta:
  .quad ZV_ASSET_BASH_SIZE, ZV_ASSET_BASH_MTIME
  .globl zv_busybox_meta
zv_busybox_meta:
  .quad ZV_ASSET_BUSYBOX_SIZE, ZV_ASSET_BUSYBOX_MTIME

  .section .note.GNU-stack, "", %progbits
