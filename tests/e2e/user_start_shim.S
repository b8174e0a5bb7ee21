// Start shim for a boot in user mode: installs vectors that serve the ARM
// semihosting request 0x17 (enter supervisor mode), drops to user mode and
// jumps to the image with r0 = 0, r1 = R1, r2 = R2 (assembled with
// --defsym R1=..., R2=..., ENTRY=...). Each request served prints
// "[svc 0x17]" on the PL011; any other SVC prints "[svc other]" and stops.
#include "include/asm_macros.h"
#include "include/cp15.h"

	.arch armv7-a
	.syntax unified
	.arm
	.macro putc ch				// sp = UART data register
	mov	r0, #\ch
	str	r0, [sp]
	.endm

	.text
// _start: in SVC mode. Takes nothing; sets VBAR, r0 = 0, r1 = R1, r2 = R2
// and enters ENTRY in user mode with IRQ and FIQ masked. Clobbers r3.
func _start
	adr	r0, vectors
	stcopr	r0, VBAR
	isb
	ldr	r1, =R1
	ldr	r2, =R2
	ldr	r3, =ENTRY
	mov	r0, #0
	msr	cpsr_c, #(CPSR_MODE_USR | CPSR_I_BIT | CPSR_F_BIT)
	mov	pc, r3
endfunc _start

	.balign 32
func vectors, local
	b	.				// reset
	b	.				// undefined instruction
	b	svc_entry			// supervisor call
	b	.				// prefetch abort
	b	.				// data abort
	b	.
	b	.				// IRQ
	b	.				// FIQ
endfunc vectors

// svc_entry: in SVC mode, lr = return address, SPSR = the caller's status.
// Takes: r0 = semihosting request. Returns (to the caller's mode changed to
// SVC): r0 = 0. Only r0 (the request's result) and sp_svc (not set up yet)
// change.
func svc_entry, local
	cmp	r0, #0x17
	bne	.Lsvc_other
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
	bic	sp, sp, #CPSR_MODE_MASK
	orr	sp, sp, #CPSR_MODE_SVC		// return in SVC mode
	msr	spsr_cxsf, sp
	mov	r0, #0
	movs	pc, lr
.Lsvc_other:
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
endfunc svc_entry
	.ltorg					// literals of _start and svc_entry
