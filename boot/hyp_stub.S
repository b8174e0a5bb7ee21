// HYP stub: when the image is entered in HYP mode, a neutral HYP state and a
// minimal HYP vector table through which code in SVC mode can ask, by
// HVC #0, for a new HYP vector table (r0 = 0) or to continue at an address in
// HYP mode (r0 = 1).
#include "include/asm_macros.h"
#include "include/cp15.h"

	.arch armv7-a
	.arch_extension virt
	.syntax unified
	.arm

	.section .text.hyp_stub, "ax", %progbits

// hyp_stub_vector_table: HYP vectors; only the HYP trap slot (0x14), which
// serves a hypervisor call from a non-HYP mode, does anything.
	.balign 32
func hyp_stub_vector_table
	b	.				// 0x00 not used in HYP mode
	b	.				// 0x04 undefined instruction
	b	.				// 0x08 hypervisor call in HYP mode
	b	.				// 0x0c prefetch abort
	b	.				// 0x10 data abort
	b	hyp_stub_request_handler	// 0x14 HYP trap
	b	.				// 0x18 IRQ
	b	.				// 0x1c FIQ
hyp_stub_bad_request:
	.word	0x0BADCA11
endfunc hyp_stub_vector_table

// hyp_stub_request_handler: HYP trap entry, in HYP mode.
// Takes: r0 = request (0 set vectors, 1 restart), r1 = argument.
// Returns (ERET): r0 = 0 for set vectors, 0x0BADCA11 for an unknown request.
// Restart continues at r1 in HYP mode and does not return.
// Clobbers: r0, flags. Keeps every other register.
func hyp_stub_request_handler
	cmp	r0, #1
	moveq	pc, r1				// restart: stay in HYP mode
	bhi	.Lhyp_stub_unknown_request
	stcopr	r1, HVBAR			// r0 == 0: set vectors
	mov	r0, #0
	eret
.Lhyp_stub_unknown_request:
	ldr	r0, hyp_stub_bad_request
	eret
endfunc hyp_stub_request_handler

// hyp_stub_setup: in HYP mode, neutral HYP and PL1 state and the stub's
// vector table; outside HYP mode it returns at once.
// Takes: nothing. Returns: nothing.
// Clobbers: r3, flags. Keeps r0-r2, r4-r12, sp (the raw boot registers come
// through intact).
func hyp_stub_setup
	mrs	r3, cpsr
	and	r3, r3, #CPSR_MODE_MASK
	teq	r3, #CPSR_MODE_HYP
	movne	pc, lr

	adr	r3, hyp_stub_vector_table
	stcopr	r3, HVBAR

	mov	r3, #0				// no HYP controls, no traps,
	stcopr	r3, HCR				// HYP MMU and caches off,
	stcopr	r3, HCPTR			// exceptions in ARM state
	stcopr	r3, HSTR
	stcopr	r3, HSCTLR

	ldcopr	r3, HDCR			// keep HPMN only
	and	r3, r3, #HDCR_HPMN_MASK
	stcopr	r3, HDCR

	ldcopr	r3, SCTLR
	orr	r3, r3, #SCTLR_CP15BEN_BIT
	bic	r3, r3, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
	bic	r3, r3, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	stcopr	r3, SCTLR

	ldcopr	r3, MIDR			// PL1 reads the real IDs
	stcopr	r3, VPIDR
	ldcopr	r3, MPIDR
	stcopr	r3, VMPIDR

	ldcopr	r3, ID_PFR1
	tst	r3, #ID_PFR1_GIC_MASK		// GIC system-register interface?
	moveq	pc, lr
	ldcopr	r3, ICC_HSRE
	orr	r3, r3, #(ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT)
	stcopr	r3, ICC_HSRE
	isb
	ldcopr	r3, ICC_HSRE
	tst	r3, #ICC_HSRE_SRE_BIT
	moveq	pc, lr
	mov	r3, #0
	stcopr	r3, ICH_HCR			// virtual CPU interface off
	mov	pc, lr
endfunc hyp_stub_setup

// hyp_request_set_vectors: asks the HYP stub to point HVBAR at a table.
// Takes: r0 = address of a HYP vector table (32-byte aligned).
// Returns: r0 = the stub's result (0). Clobbers: r1. Keeps r2-r12, sp, lr.
func hyp_request_set_vectors
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
endfunc hyp_request_set_vectors

// hyp_request_restart: asks the HYP stub to continue at an address in HYP
// mode. Takes: r0 = address. Does not return when the stub serves it;
// otherwise returns r0 = the stub's result. Clobbers: r1.
func hyp_request_restart
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	mov	pc, lr
endfunc hyp_request_restart
