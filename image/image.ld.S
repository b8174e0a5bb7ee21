/* The boot image, linked at 0: headers, code from file offset 0x1000 with the
 * start-up road first, the ExtensionTable, read-only data, the payload, then
 * .data on the next 4 KiB boundary with address_slot_table first. bss, the
 * start-up stack and the decompressor heap follow the file. Preprocessed by
 * the target build (image/CMakeLists.txt) into build/target/image/image.ld. */
#include "include/address_slots.h"
#include "include/image_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.image.header))
    ASSERT(. <= 0x1000, "image headers do not fit below 0x1000");
    . = 0x1000;
    pe_code_start_address = .;
    KEEP(*(.text.startup.head))
    KEEP(*(.text.cache_ops))
    KEEP(*(.text.startup.tail))
    KEEP(*(.text.hyp_stub))
    *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
    KEEP(*(.image.extension_table))
    *(.rodata .rodata.*)
    KEEP(*(.payload))
  }
  .data ALIGN(0x1000) : {
    data_start_address = .;
    KEEP(*(.data.address_slot_table))
    *(.data .data.*)
    *(.got .got.plt)
    . = ALIGN(0x200);
    image_end_address = .;
  }
  .bss image_end_address (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
    startup_stack = .;
    . += STARTUP_STACK_SIZE;
    startup_stack_top = .;
    decompressor_heap = .;
    . += DECOMPRESSOR_HEAP_SIZE;
    decompressor_heap_end = .;
    /* Relative to the image (it moves with it): caches are turned on at once
     * when K lies at or above this address. */
    startup_early_cache_threshold = __bss_end + EARLY_CACHE_DISTANCE;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

/* Header values (absolute: they do not depend on the run address). */
image_end_offset = ABSOLUTE(image_end_address);
extension_table_offset = ABSOLUTE(extension_table);
size_word_offset = ABSOLUTE(uncompressed_size_word);
decompressor_heap_size = ABSOLUTE(decompressor_heap_end) - ABSOLUTE(decompressor_heap);
pe_code_start = ABSOLUTE(pe_code_start_address);
pe_data_start = ABSOLUTE(data_start_address);
pe_size_of_code = pe_data_start - pe_code_start;
pe_data_raw_size = ABSOLUTE(image_end_address) - pe_data_start;
/* .data's virtual size covers bss, the stack and the whole heap, so that a
 * firmware that loads the image allocates all of it. */
pe_data_virtual_size = ALIGN(ABSOLUTE(decompressor_heap_end), 0x1000) - pe_data_start;
pe_size_of_image = pe_data_start + pe_data_virtual_size;
ASSERT(DEFINED(uefi_entry), "the image needs the UEFI loader's entry uefi_entry")
pe_entry_point = ABSOLUTE(uefi_entry);

ASSERT(startup_entry == 0x1000, "startup_entry must sit at file offset 0x1000")
ASSERT(image_headers_end == 0x140, "ImageHeader and PE headers must end at 0x140")
ASSERT(startup_move_copy_end <= startup_in_place, "the copy loop must lie below startup_in_place")
ASSERT(cpu_cache_clean_code_end <= startup_in_place + MOVE_CODE_REACH,
       "cache dispatch, table and clean routines must lie below startup_in_place + 0x800")
ASSERT((hyp_return_vectors & 31) == 0, "hyp_return_vectors must be 32-byte aligned")
ASSERT(__bss_start == image_end_address, "bss must start at the end of the file")
ASSERT(address_slot_table == data_start_address, "address_slot_table must open .data")
ASSERT(address_slot_table_end - address_slot_table == 4 * ADDRESS_SLOT_COUNT,
       "address_slot_table holds one word a slot")
ASSERT((pe_entry_point & 1) == 0, "the UEFI entry must be ARM code")
