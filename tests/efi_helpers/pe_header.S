// PE32 headers of the small EFI test programs: an MZ stub pointing at the
// PE signature, the COFF header, the optional header (EFI application, no
// relocations) and one section that holds code, data and zeroed bss.
// Values come from the link script (efi_helper.ld).
#include "include/asm_macros.h"

	.syntax unified
	.arch armv7-a
	.arm

	.section .pe.header, "a"
object pe_image_start, local
	.ascii	"MZ"
	.space	0x3A
	.word	pe_signature - pe_image_start	// e_lfanew
pe_signature:
	.ascii	"PE\0\0"
	.short	0x01C2				// Machine: 32-bit ARM
	.short	1				// NumberOfSections
	.word	0, 0, 0				// time stamp, symbol table, symbols
	.short	pe_optional_end - pe_optional
	.short	0x0306				// executable, no line numbers, 32-bit, no debug
pe_optional:
	.short	0x010B				// PE32
	.byte	2, 20
	.word	helper_section_size		// SizeOfCode
	.word	0, 0				// initialised and uninitialised data
	.word	helper_entry_point
	.word	helper_section_start		// BaseOfCode
	.word	helper_section_start		// BaseOfData
	.word	0				// ImageBase
	.word	0x1000, 0x1000			// section and file alignment
	.short	0, 0, 1, 0, 0, 0		// OS, image and subsystem versions
	.word	0				// Win32VersionValue
	.word	helper_image_size
	.word	helper_section_start		// SizeOfHeaders
	.word	0				// CheckSum
	.short	10				// Subsystem: EFI application
	.short	0				// DllCharacteristics
	.word	0, 0, 0, 0			// stack and heap reserve and commit
	.word	0				// LoaderFlags
	.word	6				// NumberOfRvaAndSizes
	.rept	6				// export, import, resource, exception,
	.word	0, 0				// certificate, base relocation: none
	.endr
pe_optional_end:
	.ascii	".text\0\0\0"
	.word	helper_section_size		// VirtualSize
	.word	helper_section_start		// VirtualAddress
	.word	helper_section_size		// SizeOfRawData
	.word	helper_section_start		// PointerToRawData
	.word	0, 0
	.short	0, 0
	.word	0xE0000060			// code, data, execute, read, write
endobject pe_image_start
