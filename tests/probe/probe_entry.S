// Probe kernel entry: records the entry registers and state, sets up a stack
// 64 KiB above its end and calls probe_main.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "tests/probe/probe.h"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm

	.section .probe.header, "ax"
	.global _start
_start:
	b	probe_entry
	.word	PROBE_MAGIC
	.word	0				// total size (patched)
	.word	0				// checksum (patched)
	.word	PROBE_UART_VIRT			// UART of the report (patched)

// probe_entry: takes the kernel entry registers r0-r2; never returns.
func probe_entry, local
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	ldcopr	r9, SCTLR
	and	r0, r7, #CPSR_MODE_MASK
	cmp	r0, #CPSR_MODE_HYP
	movne	r8, r9
	bne	2f
	ldcopr	r8, HSCTLR			// HYP: its own control register
2:
	adr	r10, _start
	ldr	r11, [r10, #PROBE_HEADER_SIZE]
	add	sp, r10, r11
	add	sp, sp, #0x10000
	bic	sp, sp, #7
	// Checksum first: the GOT fix-up below writes into the probe's bytes.
	mov	r0, r10
	mov	r1, r11
	bl	probe_checksum
	mov	r1, r0
	ldr	r0, [r10, #PROBE_HEADER_CHECKSUM]
	push	{r0, r1}			// stored, computed
	push	{r4-r11}			// r4..r11 = r0, r1, r2, cpsr, sctlr, sctlr_pl1, base, size
	bl	fixup_libfdt_got
	mov	r0, sp
	bl	probe_main
1:	b	1b
endfunc probe_entry
