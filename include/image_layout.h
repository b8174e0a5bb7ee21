// Facts of the image's layout that the image header and linker script
// (image/), the start-up road (boot/), the UEFI loader (uefi/) and the image
// checker (tools/imagecheck/) share. Usable from assembly, from the
// preprocessed linker script and from C++.
#pragma once

// The kernel runs at K = start of RAM + KERNEL_OFFSET.
#define KERNEL_OFFSET 0x8000

// Above bss, in this order: startup_stack, then decompressor_heap.
#define STARTUP_STACK_SIZE 0x1000
#define DECOMPRESSOR_HEAP_SIZE 0x10000

// The flat first-level translation table of the cache routines lies just
// below K and maps 1 MiB sections.
#define FLAT_SECTION_TABLE_SIZE 0x4000
#define SECTION_SIZE 0x100000

// Caches go on at once when K lies at or above the end of bss plus this
// distance (1 MiB + 16 KiB - 8 bytes), else only once the road has run
// in place.
#define EARLY_CACHE_DISTANCE (SECTION_SIZE + FLAT_SECTION_TABLE_SIZE - 8)

// The image stays where it is when K lies STAY_MARGIN or more above the
// end of decompressor_heap.
#define STAY_MARGIN 0x4000
// Everything that still runs from the old place during a move lies below
// startup_in_place + MOVE_CODE_REACH (the link checks it). A move goes to
// K + size + MOVE_DISTANCE rounded down to MOVE_ALIGN, above all of it.
#define MOVE_CODE_REACH 0x800
#define MOVE_ALIGN 0x100
#define MOVE_DISTANCE (MOVE_CODE_REACH + MOVE_ALIGN)

// Words of the ExtensionTable (one tagged entry, ended by a zero word).
#define EXT_ENTRY_LENGTH 0     // length of the entry in words (6)
#define EXT_TAG 1              // EXTENSION_TAG
#define EXT_SIZE_WORD_OFFSET 2 // file offset of uncompressed_size_word
#define EXT_KERNEL_BSS 3       // bss the kernel needs above its image
#define EXT_KERNEL_OFFSET 4    // KERNEL_OFFSET
#define EXT_HEAP_SIZE 5        // DECOMPRESSOR_HEAP_SIZE
#define EXT_END 6              // 0
#define EXT_WORD_COUNT 7
#define EXT_ENTRY_WORDS (EXT_END - EXT_ENTRY_LENGTH)
#define EXTENSION_TAG 0x56544D51

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {
// Defined by the image link (image/): the ExtensionTable and the kernel size
// after the payload (little-endian, not necessarily aligned).
extern const uint32_t extension_table[EXT_WORD_COUNT];
extern const uint8_t uncompressed_size_word[4];

// libfdt reaches __stack_chk_guard through a GOT entry, which a static link
// fills with the link-time address. fixup_libfdt_got (boot/libfdt_got.S)
// stores the run-time address there; it may be called any number of times
// and must run before the first libfdt call on each road and after the
// image has moved.
void fixup_libfdt_got();

// The start-up road's hand-over entry (boot/startup.S), called once by the
// UEFI loader after ExitBootServices: r0 = K, r1 = device tree, r2 = its
// total size.
[[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void* tree, uint32_t tree_size);
}
#endif
