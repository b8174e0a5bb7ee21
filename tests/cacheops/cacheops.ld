/* Linked at 0 and run wherever it is loaded (position independent). */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.start)) *(.text .text.*) *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(8);
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) }
  . = ALIGN(8);
  __bss_end = .;
  . = . + 0x2000;
  __stack_top = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
