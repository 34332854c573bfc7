// The admin page's files, linked in as they are; the build passes their paths as
// ZV_WEB_INDEX, ZV_WEB_SCRIPT and ZV_WEB_STYLE.
#include "common/incbin.h"

  .section .rodata.zv_web, "a"
  ZV_INCBIN(zv_web_index, ZV_WEB_INDEX)
  ZV_INCBIN(zv_web_script, ZV_WEB_SCRIPT)
  ZV_INCBIN(zv_web_style, ZV_WEB_STYLE)

  .section .note.GNU-stack, "", %progbits
