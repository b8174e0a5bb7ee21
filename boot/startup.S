// Start-up road: raw entry, restart and self-move, the continuation that
// fixes up the address slots, clears bss, has the kernel decompressed and
// enters it, and the hand-over entry of the UEFI loader.
//
// Registers kept from step to step (every routine called here keeps them):
//   r4  kernel address K; bit 0 = caches_deferred (caches still to be enabled)
//   r7  machine type
//   r8  boot-parameter pointer
//   r9  displacement of a move (destination - source); the tree size on
//       the hand-over road until the tree is cleaned
//   sp  top of startup_stack, rounded down to 8
// The entry mode (CPSR at entry) stays in the SPSR of the running mode.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/image_layout.h"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arch_extension sec
	.arm

#define SVC_MASKED (CPSR_MODE_SVC | CPSR_I_BIT | CPSR_F_BIT)
#define SEMIHOSTING_ENTER_SVC 0x17

// Offsets of the words of startup_pool.
#define POOL_LINK_ADDRESS 0
#define POOL_BSS_START 4
#define POOL_BSS_END 8
#define POOL_SLOTS_START 12
#define POOL_SLOTS_END 16
#define POOL_TO_STACK_TOP 20
#define POOL_TO_IMAGE_END 24
#define POOL_TO_EARLY_CACHE 28
#define POOL_TO_SIZE_WORD 32
#define POOL_TO_HYP_STUB_VECTORS 36
#define POOL_TO_RETURN_VECTORS 40
#define POOL_TO_HEAP_END 44

// Switch from the current mode to SVC with IRQ and FIQ masked. From HYP the
// switch is an exception return (A masked as well); elsewhere only the
// control byte of the CPSR is written. Clobbers \t0, \t1, flags. Its labels
// are unique to each use, so numeric labels around it stay unambiguous.
.macro switch_to_svc t0, t1
	mrs	\t0, cpsr
	bic	\t1, \t0, #CPSR_MODE_MASK
	orr	\t1, \t1, #SVC_MASKED
	and	\t0, \t0, #CPSR_MODE_MASK
	cmp	\t0, #CPSR_MODE_HYP
	bne	.Lnot_hyp\@
	orr	\t1, \t1, #CPSR_A_BIT
	msr	spsr_cxsf, \t1
	adr	\t0, .Lin_svc\@
	msr	elr_hyp, \t0
	eret
.Lnot_hyp\@:
	msr	cpsr_c, \t1
.Lin_svc\@:
.endm

// Kernel size: uncompressed_size_word read byte by byte (it need not be
// aligned). \pool holds the run-time address of startup_pool (kept).
// Result in \out; clobbers \t0, \t1.
.macro read_size_word out, pool, t0, t1
	ldr	\t0, [\pool, #POOL_TO_SIZE_WORD]
	add	\t0, \pool, \t0
	ldrb	\out, [\t0, #3]
	ldrb	\t1, [\t0, #2]
	orr	\out, \t1, \out, lsl #8
	ldrb	\t1, [\t0, #1]
	orr	\out, \t1, \out, lsl #8
	ldrb	\t1, [\t0]
	orr	\out, \t1, \out, lsl #8
.endm

// Where a move takes the image: \end = K + kernel size; \out = \end +
// MOVE_DISTANCE rounded down to MOVE_ALIGN, or a branch to \wrapped when
// that passes 4 GiB. startup_entry and startup_restart both use it, so the
// flat map and the move agree. Clobbers flags.
.macro move_destination out, end, wrapped
	adds	\out, \end, #MOVE_DISTANCE
	bcs	\wrapped
	bic	\out, \out, #(MOVE_ALIGN - 1)
.endm

// sp = the top of startup_stack rounded down to 8: compiled code is entered
// with the 8-byte aligned stack that the procedure-call standard requires,
// and the top is 4 mod 8 when the image is. \pool holds the run-time address
// of startup_pool (kept); clobbers \t0.
.macro set_startup_sp pool, t0
	ldr	\t0, [\pool, #POOL_TO_STACK_TOP]
	add	sp, \pool, \t0
	bic	sp, sp, #7
.endm

// What a move copies from: the restart point rounded down to 32.
.macro move_source out
	adr	\out, startup_restart
	bic	\out, \out, #31
.endm

	.section .text.startup.head, "ax"

// startup_entry: raw start by a boot loader (file offset 0x1000).
// Takes: ARM state, MMU off, any mode; r1 = machine type, r2 = boot params.
// Never returns.
func startup_entry
	mrs	r5, cpsr			// entry mode
	bl	hyp_stub_setup			// keeps r0-r2, r4-r11
	mov	r7, r1
	mov	r8, r2
	tst	r5, #3				// user mode: ask for supervisor mode
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	0x123456
1:	switch_to_svc r0, r1
	msr	spsr_cxsf, r5			// entry mode kept in SPSR_svc
	adr	r12, startup_pool
	set_startup_sp r12, r0
	bl	fixup_libfdt_got
	.global startup_ram_guess_read
startup_ram_guess_read:
	mov	r0, pc				// this instruction's address + 8
	and	r0, r0, #0xF8000000		// RAM guess: running address rounded to 128 MiB
	mov	r1, r8
	bl	discover_ram_base
	add	r4, r0, #KERNEL_OFFSET		// K
	// Early cache decision (unsigned comparisons).
	mov	r9, #0				// no move follows the enable
	mov	r0, pc
	cmp	r0, r4
	bhs	3f				// running at or above K
	adr	r12, startup_pool
	ldr	r0, [r12, #POOL_TO_EARLY_CACHE]
	adds	r0, r12, r0			// end of bss + 0x103FF8
	bcs	.Lentry_defer			// past 4 GiB: above every K
	cmp	r4, r0
	bhs	2f				// far below K: stays in place
.Lentry_defer:
	orr	r4, r4, #1			// caches_deferred
	b	startup_restart
	// Running at or above K: K lies below the heap's end, so the image
	// moves unless the kernel ends below startup_in_place. The flat map
	// must keep the copy's code executable too: r9 = the displacement that
	// the move below will use (0 when K + size or the destination passes
	// 4 GiB; where the copy finds no room the move test halts).
3:	adr	r12, startup_pool
	read_size_word r6, r12, r0, r1		// kernel size
	adds	r0, r4, r6			// K + size
	bcs	2f				// reaches 4 GiB: no room to move
	adr	r1, startup_in_place
	cmp	r0, r1
	bls	2f				// stays in place
	move_destination r0, r0, 2f
	move_source r1
	sub	r9, r0, r1			// displacement
2:	bl	caches_enable			// r9: displacement of the move, or 0
endfunc startup_entry

// startup_restart: move test; entered from startup_entry or in a moved copy.
// Sums are unsigned; one that passes 4 GiB lies above every address.
// Takes: r4, r7, r8 as above. Never returns.
func startup_restart
	adr	r12, startup_pool
	set_startup_sp r12, r0
	ldr	r0, [r12, #POOL_TO_IMAGE_END]
	add	r10, r12, r0			// end of the image (start of bss)
	read_size_word r6, r12, r0, r1	// r6 = kernel size
	bic	r1, r4, #1			// K without the flag
	ldr	r0, [r12, #POOL_TO_HEAP_END]
	adds	r0, r12, r0
	addscc	r0, r0, #STAY_MARGIN		// end of the heap + 16 KiB
	bcs	.Lrestart_kernel_end		// past 4 GiB: above every K
	cmp	r1, r0
	bhs	startup_in_place		// K far enough above the heap
.Lrestart_kernel_end:
	adds	r0, r1, r6			// K + size
	bcs	.Lrestart_no_room		// the kernel reaches 4 GiB
	adr	r2, startup_in_place
	cmp	r0, r2
	bls	startup_in_place		// kernel ends below the code that continues
	// Move: destination (K + size + MOVE_DISTANCE) rounded down to
	// MOVE_ALIGN, source the restart point rounded down to 32. The copy,
	// with its bss, stack and heap, must end at or below 4 GiB.
	move_destination r9, r0, .Lrestart_no_room	// r9 = destination
	move_source r5				// r5 = source
	ldr	r0, [r12, #POOL_TO_HEAP_END]
	add	r0, r12, r0
	sub	r0, r0, r5			// what the copy takes up
	rsb	r2, r9, #0			// room from the destination to 4 GiB
	cmp	r0, r2
	bhi	.Lrestart_no_room
	mrs	r0, spsr
	and	r0, r0, #CPSR_MODE_MASK
	cmp	r0, #CPSR_MODE_HYP
	bne	.Lrestart_copy
	adr	r12, startup_pool		// the stub's table in the copy
	ldr	r0, [r12, #POOL_TO_HYP_STUB_VECTORS]
	add	r0, r12, r0
	sub	r0, r0, r5
	add	r0, r0, r9
	bl	hyp_request_set_vectors		// clobbers r0, r1
.Lrestart_copy:
	sub	r10, r10, r5
	add	r10, r10, #31
	bic	r10, r10, #31			// length, whole 32-byte blocks
	add	r0, r5, r10			// source end
	add	r1, r9, r10			// destination end
	// Highest block first: the destination lies above the source.
.Lrestart_copy_block:
	ldmdb	r0!, {r2, r3, r6, r9, r10, r11, r12, lr}
	stmdb	r1!, {r2, r3, r6, r9, r10, r11, r12, lr}
	cmp	r0, r5
	bhi	.Lrestart_copy_block
	.global startup_move_copy_end
startup_move_copy_end:
	sub	r9, r1, r0			// displacement (kept by caches_clean_range)
	mov	r0, r1				// the copy and its bss and stack,
	adr	r2, startup_pool
	ldr	r1, [r2, #POOL_TO_STACK_TOP]
	add	r1, r2, r1
	add	r1, r1, r9			// up to the copy's stack top
	bl	caches_clean_range
	adr	r0, startup_restart
	add	r0, r0, r9
	mov	pc, r0				// start over in the copy
.Lrestart_no_room:
	bl	report_no_room_to_move		// no room for the copy: halts
endfunc startup_restart

// startup_in_place: common continuation of both roads.
// Takes: r4 (with caches_deferred), r7, r8, sp. Never returns.
func startup_in_place
	adr	r12, startup_pool
	ldr	r0, [r12, #POOL_LINK_ADDRESS]
	ldr	r1, [r12, #POOL_BSS_START]
	ldr	r2, [r12, #POOL_BSS_END]
	subs	r0, r12, r0			// displacement from the link address
	beq	.Lin_place_clear_bss
	add	r1, r1, r0
	add	r2, r2, r0
	ldr	r3, [r12, #POOL_SLOTS_START]
	ldr	r5, [r12, #POOL_SLOTS_END]
	add	r3, r3, r0
	add	r5, r5, r0
.Lin_place_slot:
	ldr	r6, [r3]			// each slot, in slot order
	add	r6, r6, r0
	str	r6, [r3], #4
	cmp	r3, r5
	blo	.Lin_place_slot
.Lin_place_clear_bss:
	mov	r3, #0
	mov	r5, #0
	mov	r6, #0
	mov	r9, #0
.Lin_place_clear_step:
	cmp	r1, r2				// clear bss in 16-byte steps
	stmialo	r1!, {r3, r5, r6, r9}
	blo	.Lin_place_clear_step
	bl	fixup_libfdt_got
	tst	r4, #1
	bic	r4, r4, #1
	blne	caches_enable			// r9 = 0 (cleared above): no move follows
	mov	r0, r4
	adr	r12, startup_pool
	ldr	r1, [r12, #POOL_TO_STACK_TOP]
	add	r1, r12, r1			// heap start = stack top
	ldr	r2, [r12, #POOL_TO_HEAP_END]
	add	r2, r12, r2			// heap end = stack top + 64 KiB
	mov	r3, r7
	bl	decompress_payload
	adr	r12, startup_pool
	read_size_word r1, r12, r0, r2
	mov	r0, r4
	add	r1, r4, r1
	bl	caches_clean_range		// the kernel
	bl	caches_disable
	mrs	r0, spsr
	and	r0, r0, #CPSR_MODE_MASK
	cmp	r0, #CPSR_MODE_HYP
	bne	kernel_jump
	adr	r12, startup_pool
	ldr	r0, [r12, #POOL_TO_RETURN_VECTORS]
	add	r0, r12, r0
	bl	hyp_request_set_vectors
	hvc	#0				// HYP trap slot -> kernel_jump in HYP
.Lin_place_hyp_wait:
	b	.Lin_place_hyp_wait
endfunc startup_in_place

// Link-time values and distances (the distances are from the pool itself).
	.p2align 2
object startup_pool, local
	.word	startup_pool
	.word	__bss_start
	.word	__bss_end
	.word	address_slot_table
	.word	address_slot_table_end
	.global startup_pool_link_values_end
startup_pool_link_values_end:		// words above: link-time addresses
	.word	startup_stack_top - startup_pool
	.word	__bss_start - startup_pool
	.word	startup_early_cache_threshold - startup_pool
	.word	uncompressed_size_word - startup_pool
	.word	hyp_stub_vector_table - startup_pool
	.word	hyp_return_vectors - startup_pool
	.word	decompressor_heap_end - startup_pool
endobject startup_pool
	.global startup_pool_end
startup_pool_end:

	.section .text.startup.tail, "ax"

// hyp_return_vectors: HYP vector table used for the final entry into the
// kernel in HYP mode.
	.p2align 5
object hyp_return_vectors
	b	.
	b	.
	b	kernel_jump_from_hyp		// HVC taken in HYP mode
	b	.
	b	.
	b	kernel_jump			// HYP trap (HVC from SVC)
	b	.
	b	.
endobject hyp_return_vectors

// kernel_jump: enter the kernel at K.
// Takes r4 = K (flag clear), r7 = machine type, r8 = boot params.
// Sets r0 = 0, r1 = machine type, r2 = boot params. Never returns.
func kernel_jump
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc kernel_jump

// kernel_jump_from_hyp: HYP MMU and data cache off, then kernel_jump.
// Takes the registers of kernel_jump. Clobbers r0.
func kernel_jump_from_hyp
	ldcopr	r0, HSCTLR
	bic	r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
	stcopr	r0, HSCTLR
	isb
	b	kernel_jump
endfunc kernel_jump_from_hyp

// uefi_handover_entry: called once by the UEFI loader after ExitBootServices.
// Takes: r0 = K, r1 = device tree, r2 = its total size; SVC or HYP mode; an
// identity map if the MMU is on. Never returns.
func uefi_handover_entry
	bic	r4, r0, #1
	mov	r8, r1
	mov	r9, r2				// tree size (kept by the cache routines)
	adr	r12, .Lhandover_pool
	ldr	r0, [r12]
	add	r0, r12, r0			// from the processor dispatch ...
	ldr	r1, [r12, #4]
	add	r1, r12, r1			// ... to the end of this entry
	bl	caches_clean_range
	mrs	r6, cpsr
	msr	spsr_cxsf, r6			// entry mode
	and	r0, r6, #CPSR_MODE_MASK
	cmp	r0, #CPSR_MODE_HYP
	bne	.Lhandover_not_hyp
	ldcopr	r0, HSCTLR
	tst	r0, #HSCTLR_M_BIT
	beq	.Lhandover_hyp_mmu_off
	// HYP on the firmware's translation: stay in HYP, never enable caches.
	bic	r0, r0, #HSCTLR_TE_BIT
	stcopr	r0, HSCTLR
	adr	r0, hyp_return_vectors
	stcopr	r0, HVBAR
	isb
	b	.Lhandover_clean_tree
.Lhandover_hyp_mmu_off:
	bl	hyp_stub_setup			// keeps r4-r11
	switch_to_svc r0, r1
	msr	spsr_cxsf, r6			// entry mode (HYP) kept in SPSR_svc
	orr	r4, r4, #1
	b	.Lhandover_clean_tree
.Lhandover_not_hyp:
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_M_BIT
	orreq	r4, r4, #1			// MMU off: the road enables caches
.Lhandover_clean_tree:
	mov	r0, r8
	add	r1, r8, r9
	bl	caches_clean_range		// the whole device tree
	adr	r12, .Lhandover_pool
	ldr	r0, [r12, #8]
	add	sp, r12, r0
	bic	sp, sp, #7			// 8-byte aligned, as set_startup_sp
	mvn	r7, #0				// machine type 0xFFFFFFFF
	b	startup_in_place
	.p2align 2
.Lhandover_pool:
	.word	cpu_cache_dispatch - .Lhandover_pool
	.word	uefi_handover_end - .Lhandover_pool
	.word	startup_stack_top - .Lhandover_pool
	.global uefi_handover_end
uefi_handover_end:
endfunc uefi_handover_entry
