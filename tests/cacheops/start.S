// Start and call shims of the bare-metal cache-operations test program.
// Position independent: runs wherever the loader put it (linked at 0).
// ARMv4 instructions only, except in the HYP-mode helpers.
#include "include/asm_macros.h"
#include "include/cp15.h"

	.arch armv7-a
	.arch_extension virt
	.syntax unified
	.arm

	.section .text.start, "ax", %progbits
// _start: clears bss, sets up the stack and runs cacheops_main(cpsr at
// entry); its result is the semihosting exit code. Never returns.
func _start
	adr	r4, _start			// run address of the link base 0
	ldr	r0, =__bss_start
	ldr	r1, =__bss_end
	add	r0, r0, r4
	add	r1, r1, r4
	mov	r2, #0
.Lclear_bss:
	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	.Lclear_bss
	ldr	r0, =__stack_top
	add	sp, r0, r4
	mrs	r0, cpsr
	bl	cacheops_main
	mov	r1, r0
	bl	semihost_exit
	b	.
	.ltorg
endfunc _start

	.text
// uint32_t semihost_call(uint32_t op, uint32_t arg): r0 = result.
func semihost_call
	push	{r4, lr}
	svc	0x123456
	pop	{r4, pc}
endfunc semihost_call

// void semihost_exit(uint32_t code): SYS_EXIT_EXTENDED.
func semihost_exit
	sub	sp, sp, #8
	ldr	r0, =0x20026			// ADP_Stopped_ApplicationExit
	str	r0, [sp]
	str	r1, [sp, #4]
	mov	r1, sp
	mov	r0, #0x20
	svc	0x123456
	b	.
endfunc semihost_exit

// uint32_t cache_call(uint32_t routine, uint32_t k, uint32_t a0, uint32_t a1)
// Calls a cache operation with r4 = k, r0 = a0, r1 = a1 and canaries in the
// other registers the operations keep (r9 = 0: for caches_enable, no move
// follows). Returns a mask of what changed: 1 r4, 2 r7, 4 r8, 8 r9 or sp.
func cache_call
	push	{r4-r11, lr}
	push	{r1}
	sub	sp, sp, #4
	str	sp, [sp]			// [sp] = sp while sp is kept
	mov	r4, r1
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	mov	r9, #0
	mov	r12, r0
	mov	r0, r2
	mov	r1, r3
	mov	lr, pc
	mov	pc, r12
	.global cache_call_return
cache_call_return:			// the operation's return address
	mov	r0, #0
	ldr	r1, [sp]
	cmp	r1, sp
	orrne	r0, r0, #8
	cmpeq	r9, #0
	orrne	r0, r0, #8
	add	sp, sp, #4
	ldr	r1, [sp]
	cmp	r4, r1
	orrne	r0, r0, #1
	ldr	r1, =0x77777777
	cmp	r7, r1
	orrne	r0, r0, #2
	ldr	r1, =0x88888888
	cmp	r8, r1
	orrne	r0, r0, #4
	add	sp, sp, #4
	pop	{r4-r11, pc}
endfunc cache_call

// uint32_t build_map_call(uint32_t k, uint32_t attribute, uint32_t code,
//                         uint32_t displacement):
// runs build_flat_section_map with r4 = k, r12 = code (where an enable
// routine keeps its caller's return address) and r9 = the displacement of a
// move that follows; returns T.
func build_map_call
	push	{r4-r11, lr}
	mov	r4, r0
	mov	r0, r1
	mov	r12, r2
	mov	r9, r3
	bl	build_flat_section_map
	mov	r0, r3
	pop	{r4-r11, pc}
endfunc build_map_call

// uint32_t hyp_setup_call(void): runs hyp_stub_setup with r0-r2 and r4-r12
// holding 0xa0000000 + n; returns a mask (bit n: rn changed).
func hyp_setup_call
	push	{r4-r11, lr}
	mov	r0, #0xa0000000
	add	r1, r0, #1
	add	r2, r0, #2
	add	r4, r0, #4
	add	r5, r0, #5
	add	r6, r0, #6
	add	r7, r0, #7
	add	r8, r0, #8
	add	r9, r0, #9
	add	r10, r0, #10
	add	r11, r0, #11
	add	r12, r0, #12
	bl	hyp_stub_setup
	mov	r3, #0
	mov	lr, #0xa0000000
	cmp	r0, lr
	orrne	r3, r3, #(1 << 0)
	.irp n, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12
	orr	lr, lr, #\n
	cmp	r\n, lr
	orrne	r3, r3, #(1 << \n)
	bic	lr, lr, #0xff
	.endr
	mov	r0, r3
	pop	{r4-r11, pc}
endfunc hyp_setup_call

// uint32_t hvc_call(uint32_t code, uint32_t arg): raw HVC #0.
func hvc_call
	hvc	#0
	mov	pc, lr
endfunc hvc_call

// void drop_to_svc(void): from HYP to SVC (A, I, F masked) on the same stack.
func drop_to_svc
	mrs	r0, cpsr
	bic	r0, r0, #CPSR_MODE_MASK
	orr	r0, r0, #(CPSR_MODE_SVC | CPSR_I_BIT | CPSR_F_BIT)
	orr	r0, r0, #CPSR_A_BIT
	msr	spsr_cxsf, r0			// SPSR_hyp (banked form is UNDEF in HYP)
	msr	sp_svc, sp
	msr	elr_hyp, lr
	eret
endfunc drop_to_svc

// test_hyp_vectors: a HYP table whose trap slot (test_hyp_trap) returns
// the old HVBAR in r0 and installs r1.
	.balign 32
func test_hyp_vectors
	.rept 5
	b	.
	.endr
	b	test_hyp_trap
	b	.
	b	.
endfunc test_hyp_vectors

// test_hyp_trap: HYP trap entry. Takes: r1 = new HVBAR. Returns (ERET):
// r0 = the old HVBAR. Clobbers: r2.
func test_hyp_trap, local
	ldcopr	r2, HVBAR
	stcopr	r1, HVBAR
	mov	r0, r2
	eret
endfunc test_hyp_trap

// hyp_landing: target of the restart request; reports CPSR and HVBAR.
func hyp_landing
	mrs	r0, cpsr
	ldcopr	r1, HVBAR
	b	hyp_landed
endfunc hyp_landing

// Register readers and writers for the C++ side (which is built for ARMv4):
// read_<name>() returns the register in r0, write_<name>(value) sets it
// from r0. Clobber nothing else.
	.macro reader name, reg:vararg
func read_\name
	ldcopr	r0, \reg
	mov	pc, lr
endfunc read_\name
	.endm
	reader midr, MIDR
	reader sctlr, SCTLR
	reader mpidr, MPIDR
	reader hvbar, HVBAR
	reader hcr, HCR
	reader hcptr, HCPTR
	reader hstr, HSTR
	reader hsctlr, HSCTLR
	reader hdcr, HDCR
	reader vpidr, VPIDR
	reader vmpidr, VMPIDR
	reader mpu_region7_data, MPU_REGION7_DATA
	reader mpu_region7_insn, MPU_REGION7_INSN
	reader mpu_dcacheable, MPU_DCACHEABLE
	reader mpu_icacheable, MPU_ICACHEABLE
	reader mpu_write_buffer, MPU_WRITE_BUFFER
	reader mpu_data_ap, MPU_DATA_AP
	reader mpu_insn_ap, MPU_INSN_AP
	reader ttbr0, TTBR0
	reader dacr, DACR
	reader ttbcr, TTBCR
	.macro writer name, reg:vararg
func write_\name
	stcopr	r0, \reg
	mov	pc, lr
endfunc write_\name
	.endm
	writer ttbcr, TTBCR
	writer sctlr, SCTLR
	writer hcr, HCR
	writer hcptr, HCPTR
	writer hstr, HSTR
	writer hsctlr, HSCTLR
	writer hdcr, HDCR
	writer vpidr, VPIDR
	writer vmpidr, VMPIDR

// uint32_t read_cpsr_now(void): the CPSR.
func read_cpsr_now
	mrs	r0, cpsr
	mov	pc, lr
endfunc read_cpsr_now
	.ltorg
