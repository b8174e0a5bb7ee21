/* Start shim for a boot in user mode: installs vectors that serve the ARM
 * semihosting request 0x17 (enter supervisor mode), drops to user mode and
 * jumps to the image with r0 = 0, r1 = R1, r2 = R2 (assembled with
 * --defsym R1=..., R2=..., ENTRY=...). Each request served prints
 * "[svc 0x17]" on the PL011; any other SVC prints "[svc other]" and stops. */
	.arch armv7-a
	.syntax unified
	.arm
	.macro putc ch				@ sp = UART data register
	mov	r0, #\ch
	str	r0, [sp]
	.endm

	.text
	.global _start
_start:
	adr	r0, vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	isb
	ldr	r1, =R1
	ldr	r2, =R2
	ldr	r3, =ENTRY
	mov	r0, #0
	msr	cpsr_c, #0xd0			@ user mode, IRQ and FIQ masked
	mov	pc, r3

	.balign 32
vectors:
	b	.				@ reset
	b	.				@ undefined instruction
	b	svc_entry			@ supervisor call
	b	.				@ prefetch abort
	b	.				@ data abort
	b	.
	b	.				@ IRQ
	b	.				@ FIQ

/* In SVC mode: lr = return address, SPSR = the caller's status. Only r0
 * (the request's result) and sp_svc (not set up yet) change. */
svc_entry:
	cmp	r0, #0x17
	bne	unknown
	ldr	sp, =0x09000000
	putc	91
	putc	115
	putc	118
	putc	99
	putc	32
	putc	48
	putc	120
	putc	49
	putc	55
	putc	93
	putc	10
	mrs	sp, spsr
	bic	sp, sp, #0x1f
	orr	sp, sp, #0x13			@ return in SVC mode
	msr	spsr_cxsf, sp
	mov	r0, #0
	movs	pc, lr
unknown:
	ldr	sp, =0x09000000
	putc	91
	putc	115
	putc	118
	putc	99
	putc	32
	putc	111
	putc	116
	putc	104
	putc	101
	putc	114
	putc	93
	putc	10
	b	.
	.ltorg
