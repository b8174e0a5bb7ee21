/* The probe kernel, linked at 0 and position independent. Filler appended
 * after the file belongs to it, so it keeps no bss. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.probe.header))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  .data : {
    *(.data .data.*)
    *(.got .got.plt)
    . = ALIGN(4);
  }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
ASSERT(SIZEOF(.bss) == 0, "the probe keeps no bss: the filler follows its file")
