/* A small EFI test program, linked at 0: PE headers, then from 0x1000 one
 * section with code, read-only data, data and bss (zeroed in the file), so
 * that the firmware loads everything the program uses. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(efi_main)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.pe.header))
    ASSERT(. <= 0x1000, "PE headers do not fit below 0x1000");
    . = 0x1000;
    section_start = .;
    *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.got .got.plt)
    *(.bss .bss.* COMMON)
    . = ALIGN(0x1000);
    section_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
helper_section_start = ABSOLUTE(section_start);
helper_section_size = ABSOLUTE(section_end) - ABSOLUTE(section_start);
helper_image_size = ABSOLUTE(section_end);
helper_entry_point = ABSOLUTE(efi_main);
ASSERT((helper_entry_point & 1) == 0, "the entry must be ARM code")
