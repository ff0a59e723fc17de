/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Link map of the UEFI applications. The image is linked at address 0 with
 * the PE header first; everything behind the header is one region that the
 * header describes as the ".text" section: code (app_entry first), read-only
 * data, the dynamic section and the globals, padded to a multiple of 0x200.
 * objcopy flattens it into the file, so file offsets equal addresses.
 */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(app_entry)

SECTIONS
{
  . = 0;
  .header : { KEEP(*(.header)) }

  . = 0x200;
  bw_text_start = .;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  /* What the linker adds for a position-independent executable. */
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .dynamic : {
    bw_image_dynamic = .;
    *(.dynamic)
  }
  /* The globals live in the file, zero-filled, so that the section's
     virtual size equals its raw size. */
  .data : {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x200);
  }
  bw_text_end = .;
  bw_text_size = bw_text_end - bw_text_start;
  bw_image_size = bw_text_end;

  /* Nothing may need relocating: an absolute address in code or data, or a
     GOT slot, would show up here and fail the link. The linker always makes
     the GOT's reserved entries; they lie past the image and objcopy leaves
     them out, as nothing refers to them. */
  .rela.dyn : { *(.rela.*) }
  /* Nothing runs before app_entry: no global constructors. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .got : { *(.got) }
  .got.plt : { *(.got.plt) }

  /DISCARD/ : {
    *(.interp)
    *(.eh_frame .eh_frame_hdr)
    *(.note .note.*)
    *(.comment)
  }
}

ASSERT(SIZEOF(.header) == 0x200, "the PE header must fill 0x200 bytes")
ASSERT(app_entry == 0x200, "app_entry must be the first code, at 0x200")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image needs relocations: absolute address in code or data")
ASSERT(SIZEOF(.init_array) == 0, "the image has global constructors, which nothing would run")
ASSERT(SIZEOF(.got) <= 8, "the image uses a GOT: a symbol is not reached PC-relatively")
