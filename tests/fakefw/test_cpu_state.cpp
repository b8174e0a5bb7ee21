// CPU-state record and LPAE check on the fake firmware.
#include "tests/fakefw/fake_test.h"
#include "uefi/cpu_state.h"

namespace {

// Each test sets the fake CPU's registers, runs check_cpu_and_record_entry_state and compares its
// status, the console text, the installed table and the live pool. That call must succeed before
// record_cpu_state_after_exit, which adds its values to the record that cpu_state_record points
// to. The table loops repeat the fixture's reset for each row.
class CpuStateTest : public FakeFirmwareTest {};

TEST_F(CpuStateTest, EntryModeAndControlRegister) {
  // The low five bits of CPSR give the mode: 0x1A is HYP, 0x13 is SVC and 0x1F is system. Bit 0 of
  // the control register tells whether the MMU is on. In the first row SCTLR is even and HSCTLR
  // odd, so "enabled" can only come from HSCTLR; in the third row HSCTLR is 1 and must be ignored.
  struct Case {
    const char* name;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    const char* line;
    uint32_t control;
  } cases[] = {
      {"HYP with MMU on reads HSCTLR", 0x600001DA, 0x00C50078, 0x30C51835,
       "EFI stub: Entering in HYP mode with MMU enabled\r\n", 0x30C51835},
      {"SVC with MMU on", 0x60000153, 0x00C5187D, 0x0, "EFI stub: Entering in SVC mode with MMU enabled\r\n",
       0x00C5187D},
      {"SVC with MMU off", 0x600001D3, 0x00C50078, 0x1, "EFI stub: Entering in SVC mode with MMU disabled\r\n",
       0x00C50078},
      {"system mode counts as SVC", 0x6000001F, 0x00C5187D, 0x0,
       "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00C5187D},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_cpu().cpsr = c.cpsr;
    fake_cpu().sctlr = c.sctlr;
    fake_cpu().hsctlr = c.hsctlr;
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fake_console_text(), c.line) << c.name;
    auto* record = static_cast<CpuStateRecord*>(fake_find_table(ORVEX_EFI_CPU_STATE_GUID));
    ASSERT_NE(record, nullptr) << c.name;
    // The table given to the firmware and the loader's own pointer must be one block, or values
    // written after exit would not reach a reader of the table.
    EXPECT_EQ(record, cpu_state_record) << c.name;
    EXPECT_EQ(record->cpsr_at_entry, c.cpsr) << c.name;
    EXPECT_EQ(record->sctlr_at_entry, c.control) << c.name;
    ASSERT_EQ(fake_live_pool().size(), 1u) << c.name;
    EXPECT_EQ(fake_live_pool()[0].type, static_cast<uint32_t>(EfiLoaderData)) << c.name;
    // Four 32-bit values: CPSR and the control register, each at entry and after exit.
    EXPECT_EQ(fake_live_pool()[0].size, 16u) << c.name;
  }
}

// Only the low four bits of ID_MMFR0 count, and 5 to 7 are accepted. So 0x10201104 is judged as 4
// and refused, while 0xFFFFFFF5 is judged as 5 and passes.
TEST_F(CpuStateTest, LpaeCheck) {
  struct Case {
    const char* name;
    uint32_t id_mmfr0;
    EfiStatus status;
  } cases[] = {
      {"VMSA 4 lacks LPAE", 0x10201104, EFI_UNSUPPORTED},
      {"VMSA 5 has LPAE", 0x00000005, EFI_SUCCESS},
      {"VMSA 6", 0x6, EFI_SUCCESS},
      {"VMSA 7", 0x7, EFI_SUCCESS},
      {"VMSA 8 refused", 0x8, EFI_UNSUPPORTED},
      {"VMSA 0 refused although upper bits set", 0xFFFFFFF0, EFI_UNSUPPORTED},
      {"upper bits play no part", 0xFFFFFFF5, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_cpu().id_mmfr0 = c.id_mmfr0;
    EXPECT_EQ(check_cpu_and_record_entry_state(), c.status) << c.name;
    bool refused = c.status != EFI_SUCCESS;
    // Comparing with refused checks both directions: a refused CPU leaves no table and no pool
    // block, an accepted one leaves both.
    EXPECT_EQ(fake_find_table(ORVEX_EFI_CPU_STATE_GUID) == nullptr, refused) << c.name;
    EXPECT_EQ(fake_live_pool().empty(), refused) << c.name;
    EXPECT_EQ(fake_console_text().find("ERROR: This LPAE kernel is not supported by your CPU\r\n") !=
                  std::string::npos,
              refused)
        << c.name;
  }
}

// Both failures come after the mode has been reported, so the info line precedes the error. The
// firmware's status is returned unchanged.
TEST_F(CpuStateTest, FirmwareFailures) {
  struct Case {
    const char* name;
    const char* service;
    const char* message;
    bool record_left;
  } cases[] = {
      {"pool", "AllocatePool", "EFI stub: ERROR: allocate_pool() failed\r\n", false},
      {"install", "InstallConfigurationTable", "EFI stub: ERROR: install_configuration_table() failed\r\n", false},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_fail_call(c.service, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_DEVICE_ERROR) << c.name;
    EXPECT_EQ(fake_console_text(), std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + c.message)
        << c.name;
    // In the install row the allocation had succeeded, so an empty pool shows that the record was
    // freed again.
    EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    EXPECT_EQ(fake_table_count(), 0u) << c.name;
  }
}

TEST_F(CpuStateTest, QuietHidesTheInfoLineOnly) {
  log_level = 4;
  // 3 is below the accepted range, so the check ends in an error, which is still shown at level 4.
  fake_cpu().id_mmfr0 = 3;
  EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
}

TEST_F(CpuStateTest, AfterExitTakesTheModeOfThatMoment) {
  fake_cpu().cpsr = 0x600001DA;  // HYP at entry
  fake_cpu().hsctlr = 0x30C51835;
  ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
  // The fake reports the after-exit registers once ExitBootServices
  // succeeded; here entry and after-exit are read in one mode each.
  fake_cpu().cpsr = 0x600001D3;
  // HSCTLR keeps its HYP value, so finding 0x00C50078 in the record shows that the register was
  // chosen by the new CPSR and not by the mode at entry.
  fake_cpu().sctlr = 0x00C50078;
  record_cpu_state_after_exit();
  EXPECT_EQ(cpu_state_record->cpsr_after_exit, 0x600001D3u);
  EXPECT_EQ(cpu_state_record->sctlr_after_exit, 0x00C50078u);
  EXPECT_EQ(cpu_state_record->cpsr_at_entry, 0x600001DAu);
  EXPECT_EQ(cpu_state_record->sctlr_at_entry, 0x30C51835u);
  // Only the mode changes back to HYP; the second call then overwrites the after-exit value with
  // HSCTLR.
  fake_cpu().cpsr = 0x600001DA;
  record_cpu_state_after_exit();
  EXPECT_EQ(cpu_state_record->sctlr_after_exit, 0x30C51835u);
}

}  // namespace
