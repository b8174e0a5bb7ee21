// CP15 system registers and operations by name, as (coprocessor, opc1, CRn,
// CRm, opc2). Assembly reads and writes them with the macros at the bottom:
//   ldcopr r0, SCTLR      @ mrc p15, 0, r0, c1, c0, 0
//   stcopr r0, SCTLR      @ mcr p15, 0, r0, c1, c0, 0
// C++ on the target reads them with cp15_read(SCTLR), the CPSR with
// cp15_read_cpsr(). Bit and field names are shared by both.
#pragma once

// Identification.
#define MIDR p15, 0, c0, c0, 0
#define CTR p15, 0, c0, c0, 1
#define MPIDR p15, 0, c0, c0, 5
#define ID_PFR1 p15, 0, c0, c1, 1
#define ID_MMFR0 p15, 0, c0, c1, 4
#define ID_MMFR1 p15, 0, c0, c1, 5

// Non-HYP translation regime and system control.
#define SCTLR p15, 0, c1, c0, 0
#define TTBR0 p15, 0, c2, c0, 0
#define TTBCR p15, 0, c2, c0, 2
#define DACR p15, 0, c3, c0, 0
#define VBAR p15, 0, c12, c0, 0

// Protection-unit processors (same encodings as TTBR0/DACR on MMU processors).
#define MPU_DCACHEABLE p15, 0, c2, c0, 0
#define MPU_ICACHEABLE p15, 0, c2, c0, 1
#define MPU_WRITE_BUFFER p15, 0, c3, c0, 0
#define MPU_DATA_AP p15, 0, c5, c0, 0
#define MPU_INSN_AP p15, 0, c5, c0, 1
#define MPU_REGION7_DATA p15, 0, c6, c7, 0
#define MPU_REGION7_INSN p15, 0, c6, c7, 1

// HYP mode (virtualisation extensions).
#define VPIDR p15, 4, c0, c0, 0
#define VMPIDR p15, 4, c0, c0, 5
#define HSCTLR p15, 4, c1, c0, 0
#define HCR p15, 4, c1, c1, 0
#define HDCR p15, 4, c1, c1, 1
#define HCPTR p15, 4, c1, c1, 2
#define HSTR p15, 4, c1, c1, 3
#define HVBAR p15, 4, c12, c0, 0
#define ICC_HSRE p15, 4, c12, c9, 5
#define ICH_HCR p15, 4, c12, c11, 0

// Cache, branch-predictor and TLB maintenance, barriers (write-only).
#define CP15ISB p15, 0, c7, c5, 4
#define CP15DSB p15, 0, c7, c10, 4  // also "drain write buffer" before ARMv6
#define ICIALLU p15, 0, c7, c5, 0   // invalidate the whole instruction cache
#define BPIALL p15, 0, c7, c5, 6    // invalidate the branch predictor
#define DCIALL p15, 0, c7, c6, 0    // invalidate the whole data cache
#define IDCIALL p15, 0, c7, c7, 0   // invalidate instruction and data caches
#define UCIALL p15, 0, c7, c0, 0    // invalidate the whole unified cache (740T)
#define DCCIALL p15, 0, c7, c14, 0  // clean and invalidate the whole data cache
#define DCCIMVAC p15, 0, c7, c14, 1 // clean and invalidate a data-cache line by address
#define DCCIIDX p15, 0, c7, c14, 2  // clean and invalidate a data-cache entry by index (940T)
#define DCTCI p15, 0, c7, c14, 3    // test, clean and invalidate (result in the flags)
#define UCCIALL p15, 0, c7, c15, 0  // clean and invalidate the whole unified cache (ARMv6)
#define TLBIALL p15, 0, c8, c7, 0

// SCTLR bits.
#define SCTLR_M_BIT 0x1          // MMU (protection unit on MPU processors)
#define SCTLR_A_BIT 0x2
#define SCTLR_C_BIT 0x4
#define SCTLR_W_BIT 0x8          // write buffer (before ARMv7)
#define SCTLR_P_BIT 0x10         // 32-bit exception handlers (before ARMv6); reads as one later
#define SCTLR_D_BIT 0x20         // 32-bit data address range (before ARMv6)
#define SCTLR_CP15BEN_BIT 0x20   // CP15 barrier instructions (ARMv7, the same bit as D)
#define SCTLR_ITD_BIT 0x80
#define SCTLR_SED_BIT 0x100
#define SCTLR_I_BIT 0x1000
#define SCTLR_RR_BIT 0x4000
#define SCTLR_WXN_BIT 0x80000
#define SCTLR_UWXN_BIT 0x100000
#define SCTLR_U_BIT 0x400000
#define SCTLR_TRE_BIT 0x10000000
#define HSCTLR_M_BIT 0x1
#define HSCTLR_C_BIT 0x4
#define HSCTLR_TE_BIT 0x40000000

// Identification fields.
#define CTR_DMINLINE_SHIFT 16    // ARMv7: log2 of the smallest data line in words
#define CTR_DMINLINE_MASK 0xf    // (after the shift)
#define CTR_V4_DSIZE_SHIFT 18    // before ARMv7: data cache size, 0x400 << field
#define CTR_V4_DSIZE_MASK 0x7
#define CTR_V4_DM_BIT 0x4000     // data cache size times 1.5
#define CTR_V4_DLEN_SHIFT 12     // data line, 8 << field bytes
#define CTR_V4_DLEN_MASK 0x3
#define ID_MMFR0_VMSA_MASK 0xf   // VMSA support; 0: no MMU
#define ID_MMFR0_VMSA_V7_LPAE 5  // 5 VMSAv7 with LPAE, 6 and 7 later forms
#define ID_MMFR0_VMSA_LAST 7
#define ID_MMFR1_L1_HARVARD_MASK 0x000f0000  // whole-cache maintenance operations
#define ID_PFR1_GIC_MASK 0xf0000000          // GIC system-register interface

// Translation control.
#define TTBCR_EAE_BIT 0x80000000  // long descriptors
#define TTBCR_N_MASK 0x7
#define TTBCR_PD0_BIT 0x10
#define DACR_D0_CLIENT 0xfffffffd    // domain 0 client, the others manager
#define DACR_ALL_MANAGER 0xffffffff  // every domain manager

// Protection unit: region 7 covers all memory with full access.
#define MPU_REGION_ALL_ENABLED 0x3f  // base 0, size 4 GiB, enabled
#define MPU_REGION7_BIT 0x80         // region 7 in the cacheable and write-buffer masks
#define MPU_REGION7_AP_FULL 0xc000   // region 7 full access

// HYP controls.
#define HDCR_HPMN_MASK 0x1f
#define ICC_HSRE_SRE_BIT 0x1
#define ICC_HSRE_ENABLE_BIT 0x8

// CPSR.
#define CPSR_MODE_MASK 0x1f
#define CPSR_MODE_USR 0x10
#define CPSR_MODE_SVC 0x13
#define CPSR_MODE_HYP 0x1a
#define CPSR_F_BIT 0x40
#define CPSR_I_BIT 0x80
#define CPSR_A_BIT 0x100

#ifdef __ASSEMBLER__
// clang-format off
.macro ldcopr reg, coproc, opc1, crn, crm, opc2
	mrc \coproc, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro stcopr reg, coproc, opc1, crn, crm, opc2
	mcr \coproc, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro stcopreq reg, coproc, opc1, crn, crm, opc2
	mcreq \coproc, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro stcoprne reg, coproc, opc1, crn, crm, opc2
	mcrne \coproc, \opc1, \reg, \crn, \crm, \opc2
.endm
// clang-format on
#else
#include <stdint.h>
#if defined(__arm__)
#define CP15_READ_(cp, opc1, crn, crm, opc2)                                   \
  __extension__({                                                              \
    uint32_t value_;                                                           \
    __asm__ volatile("mrc " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2 \
                     : "=r"(value_));                                          \
    value_;                                                                    \
  })
// Value of a CP15 register named above, e.g. cp15_read(SCTLR).
#define cp15_read(reg) CP15_READ_(reg)

inline uint32_t cp15_read_cpsr() {
  uint32_t value;
  __asm__ volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}
#endif
#endif
