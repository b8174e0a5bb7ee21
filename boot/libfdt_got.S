// fixup_libfdt_got: set libfdt's GOT entry for __stack_chk_guard to the
// guard's run-time address.
// Takes nothing; uses no stack. Keeps r3-r12, sp, flags. Clobbers r0-r2.
	.syntax unified
	.arch armv5te
	.arm

	.section .text.fixup_libfdt_got, "ax"
	.global fixup_libfdt_got
	.type fixup_libfdt_got, %function
fixup_libfdt_got:
	ldr	r0, 2f
1:	add	r0, pc, r0			// run-time GOT base
	ldr	r1, 3f				// offset of the guard's entry in the GOT
	ldr	r2, 4f
5:	add	r2, pc, r2			// run-time address of the guard
	str	r2, [r0, r1]
	mov	pc, lr
	.p2align 2
2:	.word	_GLOBAL_OFFSET_TABLE_ - (1b + 8)
3:	.word	__stack_chk_guard(GOT)
4:	.word	__stack_chk_guard - (5b + 8)
	.size fixup_libfdt_got, . - fixup_libfdt_got
