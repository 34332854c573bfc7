/* A file linked into the executable as read-only bytes, for assembler sources (.S): the
   symbols sym_begin and sym_end bound it, and a NUL byte follows so that text can be read
   as a C string. */
#pragma once

#define ZV_INCBIN(sym, path) \
  .globl sym##_begin;        \
  .globl sym##_end;          \
  .balign 16;                \
  sym##_begin:               \
  .incbin path;              \
  sym##_end:                 \
  .byte 0
