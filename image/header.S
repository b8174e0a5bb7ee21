// The first bytes of the image: ImageHeader (also the MZ header), the PE32
// headers with two sections, and the ExtensionTable. Every size and offset
// comes from the link (image.ld.S defines the absolute values used here).
#include "include/address_slots.h"
#include "include/asm_macros.h"
#include "include/image_layout.h"

	.syntax unified
	.arch armv7-a
	.arm

	.section .image.header, "ax"
	.global _start
_start:
	.word	0xE2255A4D			// eor r5, r5, #0x4D000 ("MZ")
	.word	0xE2255A4D			// the same: r5 unchanged
	.rept	6
	.word	0xE1A00000			// mov r0, r0
	.endr
	b	startup_entry			// file offset 0x20
	.word	0x016F2818			// image magic
	.word	0				// load address: anywhere
	.word	image_end_offset		// end of the loadable image
	.word	0x04030201			// endianness marker
	.word	0x45454545			// an ExtensionTable is present
	.word	extension_table_offset
	.word	pe_signature - _start		// e_lfanew

pe_signature:
	.ascii	"PE\0\0"
	// COFF file header
	.short	0x01C2				// Machine: 32-bit ARM (Thumb-capable)
	.short	2				// NumberOfSections
	.word	0				// TimeDateStamp
	.word	0				// PointerToSymbolTable
	.word	0				// NumberOfSymbols
	.short	pe_optional_header_end - pe_optional_header
	.short	0x0306				// executable, no line numbers, 32-bit, no debug
pe_optional_header:
	.short	0x010B				// PE32
	.byte	2, 20				// linker version
	.word	pe_size_of_code
	.word	pe_data_virtual_size		// SizeOfInitializedData
	.word	0				// SizeOfUninitializedData
	.word	pe_entry_point
	.word	pe_code_start			// BaseOfCode
	.word	pe_data_start			// BaseOfData
	.word	0				// ImageBase
	.word	0x1000				// SectionAlignment
	.word	0x200				// FileAlignment
	.short	0, 0				// operating system version
	.short	3, 0				// image version
	.short	0, 0				// subsystem version
	.word	0				// Win32VersionValue
	.word	pe_size_of_image
	.word	pe_code_start			// SizeOfHeaders
	.word	0				// CheckSum
	.short	10				// Subsystem: EFI application
	.short	0				// DllCharacteristics
	.word	0, 0, 0, 0			// stack and heap reserve and commit
	.word	0				// LoaderFlags
	.word	(pe_optional_header_end - pe_data_directories) / 8
pe_data_directories:
	.rept	6				// export, import, resource, exception,
	.word	0, 0				// certificate, base relocation: none
	.endr
pe_optional_header_end:
	// Section table
	.ascii	".text\0\0\0"
	.word	pe_size_of_code			// VirtualSize
	.word	pe_code_start			// VirtualAddress
	.word	pe_size_of_code			// SizeOfRawData
	.word	pe_code_start			// PointerToRawData
	.word	0, 0				// relocations, line numbers
	.short	0, 0
	.word	0x60000020			// code, execute, read
	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size
	.word	pe_data_start
	.word	pe_data_raw_size
	.word	pe_data_start
	.word	0, 0
	.short	0, 0
	.word	0xC0000040			// initialised data, read, write
	.word	0xE320F000, 0xE320F000		// nop filler
	.global image_headers_end
image_headers_end:

// ExtensionTable: one tagged entry, ended by a zero word; the word indices
// are those of include/image_layout.h.
.macro extension_word index, value
	.ifne . - extension_table - 4 * \index
	.error "ExtensionTable word out of place"
	.endif
	.word	\value
.endm
	.section .image.extension_table, "a"
	.p2align 2
object extension_table
	extension_word EXT_ENTRY_LENGTH, EXT_ENTRY_WORDS
	extension_word EXT_TAG, EXTENSION_TAG
	extension_word EXT_SIZE_WORD_OFFSET, size_word_offset
	extension_word EXT_KERNEL_BSS, kernel_bss_size
	extension_word EXT_KERNEL_OFFSET, KERNEL_OFFSET
	extension_word EXT_HEAP_SIZE, decompressor_heap_size
	extension_word EXT_END, 0
	.ifne . - extension_table - 4 * EXT_WORD_COUNT
	.error "ExtensionTable size"
	.endif
endobject extension_table

// address_slot_table: the first words of .data, link-time addresses that
// the start-up road displaces once to run-time addresses; the slots of
// include/address_slots.h in their order.
#define SLOT_WORD(name, symbol, kind) .word symbol;
	.section .data.address_slot_table, "aw"
	.p2align 2
object address_slot_table
	ADDRESS_SLOTS(SLOT_WORD)
endobject address_slot_table
	.global address_slot_table_end
address_slot_table_end:
