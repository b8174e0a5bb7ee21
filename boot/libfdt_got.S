// fixup_libfdt_got: set libfdt's GOT entry for __stack_chk_guard to the
// guard's run-time address.
// Takes nothing; uses no stack. Keeps r3-r12, sp, flags. Clobbers r0-r2.
#include "include/asm_macros.h"

	.syntax unified
	.arch armv5te
	.arm

	.section .text.fixup_libfdt_got, "ax"
func fixup_libfdt_got
	ldr	r0, .Lgot_base
.Lgot_base_pc:
	add	r0, pc, r0			// run-time GOT base
	ldr	r1, .Lguard_entry		// offset of the guard's entry in the GOT
	ldr	r2, .Lguard_address
.Lguard_address_pc:
	add	r2, pc, r2			// run-time address of the guard
	str	r2, [r0, r1]
	mov	pc, lr
	.p2align 2
.Lgot_base:
	.word	_GLOBAL_OFFSET_TABLE_ - (.Lgot_base_pc + 8)
.Lguard_entry:
	.word	__stack_chk_guard(GOT)
.Lguard_address:
	.word	__stack_chk_guard - (.Lguard_address_pc + 8)
endfunc fixup_libfdt_got
