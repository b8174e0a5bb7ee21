// MIDR values against the rows of the processor table (first match wins).
#include <gtest/gtest.h>

#include "boot/cache_ops_table.h"

namespace {

// One processor ID with the table row it must select and the three routines that row must name.
struct MidrCase {
  const char* name;
  uint32_t midr;
  // Index into cpu_cache_ops_rows. Inserting or moving a row shifts the indices after it, and the
  // expected values here must follow.
  uint32_t row;
  // Listed one by one because a row can mix families: row 16 enables and cleans with v6 routines
  // but disables with the v4 MMU one.
  CpuCacheRoutine enable, disable, clean;
};

// Looks up each MIDR and compares both the row index and the routines in that row. The cases cover
// all rows from 0 to 18, so a change to a mask, a value or the row order is likely to show up
// here.
TEST(CpuCacheTable, MidrSelectsRow) {
  // A MIDR holds the implementer in bits 31-24, the variant in 23-20, the architecture in 19-16,
  // the part in 15-4 and the revision in 3-0. So 0x4117B363 is implementer 0x41, variant 1,
  // architecture 7, part 0xB36, revision 3, and selects row 16. The ARM1176 value 0x410FB767 also
  // has a part of the form 0xBxx, but its architecture field is 0xF and it goes to row 17. Order
  // matters where rows overlap: 0x510F7010 has architecture 0xF too, yet row 6 takes it because of
  // its part number.
  const MidrCase cases[] = {
      // QEMU's processors.
      {"Cortex-A15 r4p0", 0x414FC0F0, 17, CACHE_ROUTINE_v7_caches_enable, CACHE_ROUTINE_v7_caches_disable,
       CACHE_ROUTINE_v7_caches_clean},
      {"Cortex-A7", 0x410FC075, 17, CACHE_ROUTINE_v7_caches_enable, CACHE_ROUTINE_v7_caches_disable,
       CACHE_ROUTINE_v7_caches_clean},
      {"Cortex-A8", 0x410FC080, 17, CACHE_ROUTINE_v7_caches_enable, CACHE_ROUTINE_v7_caches_disable,
       CACHE_ROUTINE_v7_caches_clean},
      {"Cortex-A9", 0x410FC090, 17, CACHE_ROUTINE_v7_caches_enable, CACHE_ROUTINE_v7_caches_disable,
       CACHE_ROUTINE_v7_caches_clean},
      {"Cortex-R5", 0x411FC153, 17, CACHE_ROUTINE_v7_caches_enable, CACHE_ROUTINE_v7_caches_disable,
       CACHE_ROUTINE_v7_caches_clean},
      {"ARM1176 (CPUID scheme)", 0x410FB767, 17, CACHE_ROUTINE_v7_caches_enable,
       CACHE_ROUTINE_v7_caches_disable, CACHE_ROUTINE_v7_caches_clean},
      {"ARM11MPCore (CPUID scheme)", 0x410FB022, 17, CACHE_ROUTINE_v7_caches_enable,
       CACHE_ROUTINE_v7_caches_disable, CACHE_ROUTINE_v7_caches_clean},
      {"ARM1136 r1", 0x4117B363, 16, CACHE_ROUTINE_v6_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v6_caches_clean},
      {"ARM1136 r0p2", 0x4107B362, 16, CACHE_ROUTINE_v6_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v6_caches_clean},
      {"ARM1026", 0x4106A262, 15, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v5tej_caches_clean},
      {"ARM926EJ-S", 0x41069265, 5, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v5tej_caches_clean},
      {"ARM946E-S", 0x41059461, 4, CACHE_ROUTINE_split_mpu_caches_enable,
       CACHE_ROUTINE_split_mpu_caches_disable, CACHE_ROUTINE_split_mpu_caches_clean},
      {"PXA270", 0x69054117, 14, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      {"PXA250", 0x69052100, 14, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      {"SA-1110", 0x6901B119, 8, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      {"SA-1100", 0x4401A11B, 7, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      {"TI925T", 0x54029252, 13, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      // Rows no emulated processor selects.
      {"ARM7 part 0x0xx", 0x41000070, 0, CACHE_ROUTINE_none, CACHE_ROUTINE_none, CACHE_ROUTINE_none},
      {"ARM710 part 0x710", 0x41007100, 1, CACHE_ROUTINE_none, CACHE_ROUTINE_none, CACHE_ROUTINE_none},
      {"ARM720T", 0x41807200, 2, CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_none},
      {"ARM740T", 0x41807400, 3, CACHE_ROUTINE_unified_mpu_caches_enable,
       CACHE_ROUTINE_unified_mpu_caches_disable, CACHE_ROUTINE_unified_mpu_caches_clean},
      {"ARM940T", 0x41029400, 4, CACHE_ROUTINE_split_mpu_caches_enable,
       CACHE_ROUTINE_split_mpu_caches_disable, CACHE_ROUTINE_split_mpu_caches_clean},
      {"other implementer part 0x7xx", 0x54007300, 6, CACHE_ROUTINE_none, CACHE_ROUTINE_none,
       CACHE_ROUTINE_none},
      {"DEC SA-110 0x4401A10x", 0x4401A102, 7, CACHE_ROUTINE_v4_mmu_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_v4_mmu_caches_clean},
      {"Marvell 0x5605690x", 0x56056931, 9, CACHE_ROUTINE_v4_mmu_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_v4_mmu_caches_clean},
      {"Marvell variant 1 part 0x8xx", 0x56158131, 10, CACHE_ROUTINE_v4_mmu_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_v5tej_caches_clean},
      {"Marvell architecture 5 other part", 0x56250580, 11, CACHE_ROUTINE_v4_mmu_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_v5tej_caches_clean},
      {"FA526 odd revision", 0x66015261, 12, CACHE_ROUTINE_fa526_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_fa526_caches_clean},
      {"FA526 even revision falls to row 13 (arch 2)", 0x66025260, 13,
       CACHE_ROUTINE_v4_mmu_caches_enable, CACHE_ROUTINE_v4_mmu_caches_disable,
       CACHE_ROUTINE_v4_mmu_caches_clean},
      {"ARMv5TE generic", 0x12050000, 14, CACHE_ROUTINE_v4_mmu_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_v4_mmu_caches_clean},
      {"ARMv6 other than part 0xBxx", 0x4107C000, 18, CACHE_ROUTINE_none, CACHE_ROUTINE_none,
       CACHE_ROUTINE_none},
      {"architecture 4 matches only the last row", 0x41040000 | 0x8000, 18, CACHE_ROUTINE_none,
       CACHE_ROUTINE_none, CACHE_ROUTINE_none},
      {"MIDR 0", 0x00000000, 18, CACHE_ROUTINE_none, CACHE_ROUTINE_none, CACHE_ROUTINE_none},
      // Architecture 0xF processors that an earlier row takes first.
      {"arch F, ARM part 0x0xx: row 0", 0x410F0010, 0, CACHE_ROUTINE_none, CACHE_ROUTINE_none,
       CACHE_ROUTINE_none},
      {"arch F, ARM part 0x74x: row 3", 0x410F7400, 3, CACHE_ROUTINE_unified_mpu_caches_enable,
       CACHE_ROUTINE_unified_mpu_caches_disable, CACHE_ROUTINE_unified_mpu_caches_clean},
      {"arch F, ARM part 0x94x: row 4", 0x410F9460, 4, CACHE_ROUTINE_split_mpu_caches_enable,
       CACHE_ROUTINE_split_mpu_caches_disable, CACHE_ROUTINE_split_mpu_caches_clean},
      {"arch F, any part 0x7xx: row 6", 0x510F7010, 6, CACHE_ROUTINE_none, CACHE_ROUTINE_none,
       CACHE_ROUTINE_none},
      {"arch F, FA526 part odd revision: row 12", 0x660F5261, 12, CACHE_ROUTINE_fa526_caches_enable,
       CACHE_ROUTINE_v4_mmu_caches_disable, CACHE_ROUTINE_fa526_caches_clean},
      {"arch F, other implementer: row 17", 0x510F2D00, 17, CACHE_ROUTINE_v7_caches_enable,
       CACHE_ROUTINE_v7_caches_disable, CACHE_ROUTINE_v7_caches_clean},
  };
  for (const MidrCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t row = cpu_cache_row_for_midr(c.midr);
    // The index needs its own check, because different rows can hold the same routines: rows 13
    // and 14 both name the three v4 MMU ones, and the checks below could not tell them apart.
    EXPECT_EQ(row, c.row);
    // Uses the row that was found, not the expected one, so after a wrong lookup these lines show
    // whether the processor would also get wrong routines.
    EXPECT_EQ(cpu_cache_ops_rows[row].enable, c.enable);
    EXPECT_EQ(cpu_cache_ops_rows[row].disable, c.disable);
    EXPECT_EQ(cpu_cache_ops_rows[row].clean, c.clean);
  }
}

// Checks the rules that the lookup relies on for any MIDR, including those that have no case
// above.
TEST(CpuCacheTable, Shape) {
  // Fixes the indices at 0 to 18. Adding a row means changing this number and the row numbers
  // expected above.
  EXPECT_EQ(CPU_CACHE_ROW_COUNT, 19u);
  const CpuCacheOpsRow& last = cpu_cache_ops_rows[CPU_CACHE_ROW_COUNT - 1];
  // With a mask of 0 no MIDR bit takes part in the comparison, so an unknown processor ends at
  // this row and gets no cache routines.
  EXPECT_EQ(last.midr_mask, 0u) << "the last row matches every processor";
  EXPECT_EQ(last.enable, CACHE_ROUTINE_none);
  EXPECT_EQ(last.disable, CACHE_ROUTINE_none);
  EXPECT_EQ(last.clean, CACHE_ROUTINE_none);
  // Written as i + 1 < count to leave out the last row, the only one that may have an empty mask.
  for (uint32_t i = 0; i + 1 < CPU_CACHE_ROW_COUNT; ++i) {
    SCOPED_TRACE(i);
    // An empty mask further up would take processors away from the rows below it, as the first
    // match wins.
    EXPECT_NE(cpu_cache_ops_rows[i].midr_mask, 0u) << "only the last row matches everything";
    // The lookup compares only masked bits. With mask 0xF000 and value 0x7010, bit 4 of the value
    // lies outside the mask; a masked MIDR has that bit clear, so the row would be dead.
    EXPECT_EQ(cpu_cache_ops_rows[i].midr_value & ~cpu_cache_ops_rows[i].midr_mask, 0u)
        << "a value bit outside its mask could never match";
  }
}

}  // namespace
