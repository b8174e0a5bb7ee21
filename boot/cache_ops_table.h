/* Processor rows of cpu_cache_ops_table, in search order (first match wins):
 * ROW(midr_value, midr_mask, enable, disable, clean). A row matches when
 * ((MIDR ^ midr_value) & midr_mask) == 0. `none` stands for a slot that
 * returns at once. Usable from assembly (cache_ops.S builds the table from
 * it) and from C++ (tests match MIDR values against the same rows). */
#pragma once

#define CPU_CACHE_OPS_ROWS(ROW)                                                          \
  ROW(0x41000000, 0xFF00F000, none, none, none)                                          \
  ROW(0x41007000, 0xFFF8FE00, none, none, none)                                          \
  ROW(0x41807200, 0xFFFFFF00, v4_mmu_caches_enable, v4_mmu_caches_disable, none)         \
  ROW(0x41007400, 0xFF00FF00, unified_mpu_caches_enable, unified_mpu_caches_disable,     \
      unified_mpu_caches_clean)                                                          \
  ROW(0x41009400, 0xFF00FF00, split_mpu_caches_enable, split_mpu_caches_disable,         \
      split_mpu_caches_clean)                                                            \
  ROW(0x41069260, 0xFF0FFFF0, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v5tej_caches_clean)                                                                \
  ROW(0x00007000, 0x0000F000, none, none, none)                                          \
  ROW(0x4401A100, 0xFFFFFFE0, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v4_mmu_caches_clean)                                                               \
  ROW(0x6901B110, 0xFFFFFFF0, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v4_mmu_caches_clean)                                                               \
  ROW(0x56056900, 0xFFFFFF00, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v4_mmu_caches_clean)                                                               \
  ROW(0x56158000, 0xFFFFF000, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v5tej_caches_clean)                                                                \
  ROW(0x56050000, 0xFF0F0000, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v5tej_caches_clean)                                                                \
  ROW(0x66015261, 0xFF01FFF1, fa526_caches_enable, v4_mmu_caches_disable,                \
      fa526_caches_clean)                                                                \
  ROW(0x00020000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v4_mmu_caches_clean)                                                               \
  ROW(0x00050000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v4_mmu_caches_clean)                                                               \
  ROW(0x00060000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable,               \
      v5tej_caches_clean)                                                                \
  ROW(0x0007B000, 0x000FF000, v6_caches_enable, v4_mmu_caches_disable, v6_caches_clean)  \
  ROW(0x000F0000, 0x000F0000, v7_caches_enable, v7_caches_disable, v7_caches_clean)      \
  ROW(0x00000000, 0x00000000, none, none, none)

/* Byte offsets of the operation slots within a 20-byte row. */
#define CPU_CACHE_ROW_SIZE 20
#define CPU_CACHE_SLOT_ENABLE 8
#define CPU_CACHE_SLOT_DISABLE 12
#define CPU_CACHE_SLOT_CLEAN 16

/* Translation-table constants (the table's size and the section size are in
 * include/image_layout.h). */
#define SECTION_ATTR_V7 0x0E       /* section, B, C; executable */
#define SECTION_ATTR_PRE_V7 0x1E   /* section, B, C, bit 4 set */
#define SECTION_AP_RW 0xC00        /* AP[1:0] = 0b11 */
#define SECTION_UNCACHED 0xC12     /* section, bit 4, AP 0b11 */
#define SECTION_WINDOW_SIZE 0x10000000

#ifndef __ASSEMBLER__
#include <stdint.h>

/* The routines a slot can name, for code that checks the table. */
enum CpuCacheRoutine : uint8_t {
  CACHE_ROUTINE_none,
  CACHE_ROUTINE_v7_caches_enable,
  CACHE_ROUTINE_v7_caches_disable,
  CACHE_ROUTINE_v7_caches_clean,
  CACHE_ROUTINE_v6_caches_enable,
  CACHE_ROUTINE_v6_caches_clean,
  CACHE_ROUTINE_v5tej_caches_clean,
  CACHE_ROUTINE_v4_mmu_caches_enable,
  CACHE_ROUTINE_v4_mmu_caches_disable,
  CACHE_ROUTINE_v4_mmu_caches_clean,
  CACHE_ROUTINE_fa526_caches_enable,
  CACHE_ROUTINE_fa526_caches_clean,
  CACHE_ROUTINE_split_mpu_caches_enable,
  CACHE_ROUTINE_split_mpu_caches_disable,
  CACHE_ROUTINE_split_mpu_caches_clean,
  CACHE_ROUTINE_unified_mpu_caches_enable,
  CACHE_ROUTINE_unified_mpu_caches_disable,
  CACHE_ROUTINE_unified_mpu_caches_clean,
};

struct CpuCacheOpsRow {
  uint32_t midr_value;
  uint32_t midr_mask;
  CpuCacheRoutine enable;
  CpuCacheRoutine disable;
  CpuCacheRoutine clean;
};

#define CPU_CACHE_CXX_ROW(value, mask, enable, disable, clean) \
  {value, mask, CACHE_ROUTINE_##enable, CACHE_ROUTINE_##disable, CACHE_ROUTINE_##clean},
static constexpr CpuCacheOpsRow cpu_cache_ops_rows[] = {CPU_CACHE_OPS_ROWS(CPU_CACHE_CXX_ROW)};
#undef CPU_CACHE_CXX_ROW
static constexpr uint32_t CPU_CACHE_ROW_COUNT =
    sizeof(cpu_cache_ops_rows) / sizeof(cpu_cache_ops_rows[0]);

/* Index of the row that the dispatcher selects for a MIDR value. */
inline uint32_t cpu_cache_row_for_midr(uint32_t midr) {
  uint32_t row = 0;
  while (((midr ^ cpu_cache_ops_rows[row].midr_value) & cpu_cache_ops_rows[row].midr_mask) != 0)
    ++row;
  return row;
}
#endif
