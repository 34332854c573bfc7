// The admin page's files, linked in as they are; the build passes their paths as
// ZV_WEB_INDEX, ZV_WEB_SCRIPT and ZV_WEB_STYLE.
#define ZV_WEB_FILE(sym, path) \
  .globl sym##_begin;          \
  .globl sym##_end;            \
  .balign 16;                  \
  sym##_begin:                 \
  .incbin path;                \
  sym##_end:                   \
  .byte 0

  .section .rodata.zv_web, "a"
  ZV_WEB_FILE(zv_web_index, ZV_WEB_INDEX)
  ZV_WEB_FILE(zv_web_script, ZV_WEB_SCRIPT)
  ZV_WEB_FILE(zv_web_style, ZV_WEB_STYLE)

  .section .note.GNU-stack, "", %progbits
