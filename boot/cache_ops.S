// Cache and MMU control by processor type.
//
// caches_enable, caches_disable and caches_clean_range each name an
// operation slot and enter cpu_cache_dispatch, which finds the first row of
// cpu_cache_ops_table whose (value, mask) matches MIDR and jumps into that
// row's slot: a branch to the routine of the processor family, or a return.
// The routine returns straight to the caller of the stub.
//
// Runs with the MMU off or while it is being switched: no stack, no globals,
// everything reached relative to pc. Only ARMv4 instructions outside the
// ARMv7 routines, so the dispatch runs on every processor of the table.
//
// Register contract of the three operations:
//   r4      kernel address K, bit 0 = caches_deferred (read, kept)
//   r9      for caches_enable: displacement of the move that follows it
//           (destination - source), 0 when none (read, kept)
//   keeps   r4, r7, r8, r9 (the move displacement), sp
//   changes r0-r3, r5, r6, r10-r12, lr, flags
#include "boot/cache_ops_table.h"
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/image_layout.h"

	.arch armv7-a
	.syntax unified
	.arm

#define K r4
#define CACHES_DEFERRED 1

// One row: midr_value, midr_mask, then one instruction per slot.
.macro cache_ops_slot target
	.ifc \target,none
	mov	pc, lr
	.else
	b	\target
	.endif
.endm
.macro cache_ops_row value, mask, enable, disable, clean
	.word	\value, \mask
	cache_ops_slot \enable
	cache_ops_slot \disable
	cache_ops_slot \clean
.endm
#define CACHE_OPS_ASM_ROW(value, mask, enable, disable, clean) \
	cache_ops_row value, mask, enable, disable, clean;

	.section .text.cache_ops, "ax", %progbits
	.balign 4

// cpu_cache_dispatch: enters the slot of the first matching row.
// Takes: r3 = slot offset (8 enable, 12 disable, 16 clean); r0, r1 = range
// for a clean; lr = return address of the operation's caller.
// Leaves for the routine: r6 = MIDR, r0, r1, lr unchanged.
// Clobbers: r10, r11, r12, flags.
func cpu_cache_dispatch
	ldcopr	r6, MIDR
	adr	r12, cpu_cache_ops_table
1:	ldmia	r12, {r10, r11}			// midr_value, midr_mask
	eor	r10, r10, r6
	tst	r10, r11
	addeq	pc, r12, r3
	add	r12, r12, #CPU_CACHE_ROW_SIZE
	b	1b				// the last row matches everything
endfunc cpu_cache_dispatch

// cpu_cache_ops_table: constant rows among the code; the dispatcher jumps
// into the slots, so every slot is exactly one instruction.
object cpu_cache_ops_table
	CPU_CACHE_OPS_ROWS(CACHE_OPS_ASM_ROW)
endobject cpu_cache_ops_table

// ---- clean routines: r0 = start, r1 = end (exclusive), r4 = K ------------
// Only v7_caches_clean uses the range. With caches_deferred set the data
// cache is left alone. Clobber r0-r3, r10, r11, flags.

// v7_caches_clean: clean and invalidate [r0, r1) by line (or the whole data
// cache where one operation exists), then invalidate the instruction cache.
func v7_caches_clean
	ldcopr	r2, SCTLR
	tst	r2, #SCTLR_CP15BEN_BIT
	bne	.Lv7_clean_cp15ben_on
	orr	r2, r2, #SCTLR_CP15BEN_BIT
	stcopr	r2, SCTLR
	isb
.Lv7_clean_cp15ben_on:
	tst	K, #CACHES_DEFERRED
	bne	.Lv7_clean_instructions
	ldcopr	r2, ID_MMFR1
	tst	r2, #ID_MMFR1_L1_HARVARD_MASK	// whole-cache maintenance ops
	movne	r2, #0
	stcoprne r2, DCCIALL
	bne	.Lv7_clean_instructions
	ldcopr	r2, CTR
	mov	r2, r2, lsr #CTR_DMINLINE_SHIFT
	and	r2, r2, #CTR_DMINLINE_MASK
	mov	r3, #4
	mov	r2, r3, lsl r2			// r2 = smallest data line
	sub	r3, r2, #1
	bic	r0, r0, r3			// first line
	sub	r1, r1, #1
	bic	r1, r1, r3			// last line
	cmp	r1, r0
	blo	.Lv7_clean_instructions		// empty range
.Lv7_clean_line:
	stcopr	r0, DCCIMVAC
	cmp	r0, r1
	addne	r0, r0, r2
	bne	.Lv7_clean_line			// stops after the last line
.Lv7_clean_instructions:
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc v7_caches_clean

// v6_caches_clean: whole data and unified caches, instruction cache.
func v6_caches_clean
	mov	r0, #0
	tst	K, #CACHES_DEFERRED
	stcopreq r0, DCCIALL
	stcopr	r0, ICIALLU
	stcopreq r0, UCCIALL
	stcopr	r0, CP15DSB			// drain
	mov	pc, lr
endfunc v6_caches_clean

// v5tej_caches_clean: test, clean and invalidate until the data cache is
// clean, then invalidate the instruction cache.
func v5tej_caches_clean
	tst	K, #CACHES_DEFERRED
	movne	pc, lr
1:	ldcopr	APSR_nzcv, DCTCI
	bne	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			// drain
	mov	pc, lr
endfunc v5tej_caches_clean

// v4_mmu_caches_clean: evicts dirty lines by reading one word per line over
// the span of the data cache, from the running code upward.
// Takes also r6 = MIDR from the dispatcher.
func v4_mmu_caches_clean
	tst	K, #CACHES_DEFERRED
	movne	pc, lr
	ldcopr	r2, CTR
	teq	r2, r6				// no cache type register
	moveq	r3, #0x10000			// span 64 KiB
	moveq	r10, #32			// line 32 bytes
	beq	.Lv4_clean_span_known
	mov	r3, r2, lsr #CTR_V4_DSIZE_SHIFT
	and	r3, r3, #CTR_V4_DSIZE_MASK
	mov	r10, #0x400
	mov	r3, r10, lsl r3			// span = 0x400 << CTR[20:18]
	tst	r2, #CTR_V4_DM_BIT
	addne	r3, r3, r3, lsr #1		// times 1.5
	mov	r11, r2, lsr #CTR_V4_DLEN_SHIFT
	and	r11, r11, #CTR_V4_DLEN_MASK
	mov	r10, #8
	mov	r10, r10, lsl r11		// line = 8 << CTR[13:12]
.Lv4_clean_span_known:
	mov	r1, pc
	bic	r1, r1, #63
	add	r3, r1, r3
.Lv4_clean_read_line:
	ldr	r2, [r1], r10
	cmp	r1, r3
	blo	.Lv4_clean_read_line
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	stcopr	r0, CP15DSB			// drain
	mov	pc, lr
endfunc v4_mmu_caches_clean

// fa526_caches_clean: whole data cache, instruction cache.
func fa526_caches_clean
	tst	K, #CACHES_DEFERRED
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, DCCIALL
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			// drain
	mov	pc, lr
endfunc fa526_caches_clean

// split_mpu_caches_clean: every data-cache entry by index (8 segments of 64
// entries, highest first), then the instruction cache.
func split_mpu_caches_clean
	tst	K, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #(7 << 5)			// segment
.Lsplit_clean_segment:
	mov	r0, #(63 << 26)			// index
.Lsplit_clean_entry:
	orr	r2, r0, r1
	stcopr	r2, DCCIIDX
	subs	r0, r0, #(1 << 26)
	bcs	.Lsplit_clean_entry
	subs	r1, r1, #(1 << 5)
	bcs	.Lsplit_clean_segment
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			// drain
	mov	pc, lr
endfunc split_mpu_caches_clean

// unified_mpu_caches_clean: invalidates the whole (write-through) cache.
func unified_mpu_caches_clean
	tst	K, #CACHES_DEFERRED
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, UCIALL
	mov	pc, lr
endfunc unified_mpu_caches_clean

// caches_clean_range: r0 = start, r1 = end (exclusive). The dispatcher
// leaves r0 and r1 alone, so the range stays where it is.
func caches_clean_range
	mov	r3, #CPU_CACHE_SLOT_CLEAN
	b	cpu_cache_dispatch
endfunc caches_clean_range

// Everything above runs from the image's old place during a move (the
// road keeps it below startup_in_place + 0x800).
	.global cpu_cache_clean_code_end
cpu_cache_clean_code_end:

// ---- disable routines: MMU (or protection unit) and data cache off, no
// clean.

// v7_caches_disable: SCTLR.M and C off, then TLBs and branch predictor
// invalidated. Takes nothing; keeps every register but r0; clobbers r0.
func v7_caches_disable
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, TLBIALL
	stcopr	r0, BPIALL
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc v7_caches_disable

// v4_mmu_caches_disable: SCTLR.M, C and W off, then caches and TLBs
// invalidated. Takes nothing; keeps every register but r0; clobbers r0.
func v4_mmu_caches_disable
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, IDCIALL
	stcopr	r0, TLBIALL
	mov	pc, lr
endfunc v4_mmu_caches_disable

// split_mpu_caches_disable: protection unit, data cache and write buffer
// off, write buffer drained, both caches invalidated. Takes nothing; keeps
// every register but r0; clobbers r0.
func split_mpu_caches_disable
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15DSB			// drain
	stcopr	r0, DCIALL
	stcopr	r0, ICIALLU
	mov	pc, lr
endfunc split_mpu_caches_disable

// unified_mpu_caches_disable: protection unit, cache and write buffer off,
// the unified cache invalidated. Takes nothing; keeps every register but r0;
// clobbers r0.
func unified_mpu_caches_disable
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, UCIALL
	mov	pc, lr
endfunc unified_mpu_caches_disable

// ---- the other two operations ----------------------------------------------

// caches_disable: the row's disable routine. Takes nothing; keeps r4, r7,
// r8, r9 and sp; clobbers r0-r3, r5, r6, r10-r12, lr, flags.
func caches_disable
	mov	r3, #CPU_CACHE_SLOT_DISABLE
	b	cpu_cache_dispatch
endfunc caches_disable

// caches_enable: the row's enable routine. Takes r4 = K with bit 0 clear,
// r9 = displacement of the move that follows (0 when none); keeps r4, r7,
// r8, r9 and sp; clobbers r0-r3, r5, r6, r10-r12, lr, flags.
func caches_enable
	mov	r3, #CPU_CACHE_SLOT_ENABLE
	b	cpu_cache_dispatch
endfunc caches_enable

// ---- enable routines: r4 = K; return address kept in r12 while they call
// build_flat_section_map and mmu_enable_common. Clobber r0-r3, r5, r10-r12,
// flags.

// v7_caches_enable: flat map (when the processor has an MMU), caches on.
func v7_caches_enable
	mov	r12, lr
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_CP15BEN_BIT
	bne	.Lv7_enable_cp15ben_on
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	stcopr	r0, SCTLR
	isb
.Lv7_enable_cp15ben_on:
	ldcopr	r0, ID_MMFR0
	tst	r0, #ID_MMFR0_VMSA_MASK		// VMSA support
	movne	r0, #SECTION_ATTR_V7
	blne	build_flat_section_map		// r3 = T
	mov	r0, #0
	stcopr	r0, CP15DSB
	ldcopr	r1, ID_MMFR0
	ands	r1, r1, #ID_MMFR0_VMSA_MASK	// flags: ne = MMU, for the rest
	stcoprne r0, TLBIALL
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_TRE_BIT
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	orr	r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT) // W, P read as one
	orr	r0, r0, #SCTLR_U_BIT
	beq	.Lv7_enable_write_sctlr
	orr	r0, r0, #SCTLR_M_BIT
	stcopr	r3, TTBR0			// T, walk attributes 0
	mvn	r1, #(DACR_D0_CLIENT ^ 0xffffffff)
	stcopr	r1, DACR
	ldcopr	r1, TTBCR
	bic	r1, r1, #TTBCR_EAE_BIT		// short descriptors
	bic	r1, r1, #(TTBCR_N_MASK | TTBCR_PD0_BIT)
	stcopr	r1, TTBCR
.Lv7_enable_write_sctlr:
	mov	r1, #0
	stcopr	r1, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r1, CP15ISB
	mov	pc, r12
endfunc v7_caches_enable

// v6_caches_enable: alignment checks off, unaligned access model on, then as
// v4_mmu_caches_enable.
func v6_caches_enable
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #SCTLR_U_BIT
	stcopr	r0, SCTLR
	b	v4_mmu_caches_enable
endfunc v6_caches_enable

// v4_mmu_caches_enable: flat map with pre-ARMv7 attributes, MMU and caches
// on.
func v4_mmu_caches_enable
	mov	r12, lr
	mov	r0, #SECTION_ATTR_PRE_V7
	bl	build_flat_section_map		// r3 = T
	mov	r0, #0
	stcopr	r0, CP15DSB			// drain
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	orr	r0, r0, #(SCTLR_P_BIT | SCTLR_D_BIT)
	bl	mmu_enable_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
endfunc v4_mmu_caches_enable

// fa526_caches_enable: as v4_mmu_caches_enable with the caches invalidated
// first and only the instruction cache bit added.
func fa526_caches_enable
	mov	r12, lr
	mov	r0, #SECTION_ATTR_PRE_V7
	bl	build_flat_section_map		// r3 = T
	mov	r0, #0
	stcopr	r0, IDCIALL
	stcopr	r0, CP15DSB			// drain
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I_BIT
	bl	mmu_enable_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
endfunc fa526_caches_enable

// split_mpu_caches_enable: region 7 = all 4 GiB, cacheable, bufferable,
// full access; protection unit and both caches on.
func split_mpu_caches_enable
	mov	r0, #MPU_REGION_ALL_ENABLED
	stcopr	r0, MPU_REGION7_DATA
	stcopr	r0, MPU_REGION7_INSN
	mov	r0, #MPU_REGION7_BIT
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_ICACHEABLE
	stcopr	r0, MPU_WRITE_BUFFER
	mov	r0, #MPU_REGION7_AP_FULL
	stcopr	r0, MPU_INSN_AP
	stcopr	r0, MPU_DATA_AP
	mov	r0, #0
	stcopr	r0, CP15DSB			// drain
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	ldcopr	r1, SCTLR
	orr	r1, r1, #SCTLR_I_BIT
	orr	r1, r1, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_D_BIT)
	stcopr	r1, SCTLR
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	mov	pc, lr
endfunc split_mpu_caches_enable

// unified_mpu_caches_enable: region 7 = all 4 GiB, cacheable, bufferable,
// full access; protection unit and cache on.
func unified_mpu_caches_enable
	mov	r0, #MPU_REGION_ALL_ENABLED
	stcopr	r0, MPU_REGION7_DATA
	mov	r0, #MPU_REGION7_BIT
	stcopr	r0, MPU_DCACHEABLE
	stcopr	r0, MPU_WRITE_BUFFER
	mov	r0, #MPU_REGION7_AP_FULL
	stcopr	r0, MPU_DATA_AP
	mov	r0, #0
	stcopr	r0, UCIALL
	ldcopr	r1, SCTLR
	orr	r1, r1, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r1, SCTLR
	stcopr	r0, UCIALL
	mov	pc, lr
endfunc unified_mpu_caches_enable

// build_flat_section_map: writes flat_section_table, 4096 identity 1 MiB
// sections; the 256 MiB window from the table's 256 KiB boundary upward and
// the two sections from the one holding the code that runs on are
// cacheable, the rest strongly ordered and execute-never. When the image
// moves after the enable, the code runs on from the copy as well: the two
// sections from the one holding the return address + the displacement are
// cacheable and executable too (the window need not hold the copy: it is
// empty when it wraps past 4 GiB). No row past 4 GiB is written: the
// section after the last one does not wrap to section 0.
// Takes: r0 = cacheable attribute value (0x0E or 0x1E), r4 = K, r9 = the
// displacement of the move that follows (0 when none), r12 = the return
// address of the enable routine's caller. Everything that runs after the
// enable lies at or above it and within 1 MiB of it, in place and in the
// copy; this routine itself may lie in the next section (the start-up code
// that returns there can sit just below a 1 MiB boundary).
// Returns: r3 = T = (K - 0x4000) & ~0x3fff.
// Clobbers: r0-r2, r5, r10, r11, flags. Keeps r4, r6-r9, r12, sp.
func build_flat_section_map
	sub	r3, K, #FLAT_SECTION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			// T
	mov	r1, r3, lsr #18
	mov	r1, r1, lsl #18			// lo: T rounded down to 256 KiB
	add	r2, r1, #SECTION_WINDOW_SIZE	// hi (may wrap below lo)
	orr	r0, r0, #SECTION_AP_RW		// cacheable low bits
	mov	r5, #0				// section base
	mov	r10, r3
.Lflat_map_section:
	cmp	r5, r1
	blo	.Lflat_map_uncached
	cmp	r5, r2
	orrlo	r11, r5, r0
	blo	.Lflat_map_store
.Lflat_map_uncached:
	orr	r11, r5, #SECTION_AP_RW
	orr	r11, r11, #(SECTION_UNCACHED & 0xff)
.Lflat_map_store:
	str	r11, [r10], #4
	adds	r5, r5, #SECTION_SIZE
	bcc	.Lflat_map_section		// 4096 sections, then base wraps
	mov	r1, r12, lsr #20		// section k of the code that runs on
	mov	r1, r1, lsl #20
	orr	r2, r1, r0
	str	r2, [r3, r1, lsr #18]
	adds	r1, r1, #SECTION_SIZE		// and k + 1, unless k is the last
	orrcc	r2, r1, r0
	strcc	r2, [r3, r1, lsr #18]
	adds	r1, r12, r9			// the same two for the moved copy
	bcs	.Lflat_map_done			// none past 4 GiB (the move halts)
	mov	r1, r1, lsr #20
	mov	r1, r1, lsl #20
	orr	r2, r1, r0
	str	r2, [r3, r1, lsr #18]
	adds	r1, r1, #SECTION_SIZE
	orrcc	r2, r1, r0
	strcc	r2, [r3, r1, lsr #18]
.Lflat_map_done:
	mov	pc, lr
endfunc build_flat_section_map

// mmu_enable_common: shared tail of the pre-ARMv7 MMU enable routines.
// Takes: r0 = new SCTLR value (M, C, W are added), r3 = T.
// Clobbers: r0, r1. The SCTLR write, its read-back and the return are fetched
// from one aligned block; the return waits for the read-back.
func mmu_enable_common
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r3, TTBR0
	mvn	r1, #(DACR_ALL_MANAGER ^ 0xffffffff)
	stcopr	r1, DACR
	b	1f
	.balignl 32, 0xe1a00000			// mov r0, r0
1:	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32
endfunc mmu_enable_common
