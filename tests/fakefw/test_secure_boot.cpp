// Secure Boot state from the firmware's variables, on the fake firmware.
#include <string>
#include <vector>

#include "tests/fakefw/fake_test.h"
#include "uefi/secure_boot.h"

namespace {

// Checks how the Secure Boot mode is worked out from three firmware variables. SecureBoot is read
// first and can settle the answer by itself; when it is on, SetupMode and then MokSBStateRT can
// still turn the answer to disabled. The fixture puts a recording wrapper in front of the fake's
// GetVariable, so a test can see the size each read asked for as well as the answer. Tests with
// several rows call SetUp again to start each from fresh state.
constexpr uint32_t VOLATILE_ATTRS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_ATTRS = EFI_VARIABLE_NON_VOLATILE | VOLATILE_ATTRS;

// A variable of a row: absent when data is empty.
struct VarSetup {
  std::vector<uint8_t> data;
  // The default matters for MokSBStateRT, where a volatile 1 and a non-volatile 1 give different
  // answers.
  uint32_t attributes = NV_ATTRS;
};

struct SecureBootRow {
  const char* shows;
  VarSetup secure_boot;
  VarSetup setup_mode;
  VarSetup mok_state;
  SecureBootMode expected;
  bool error_message;
  bool info_message;
};

// Sizes handed to GetVariable, recorded by a wrapper around the fake's.
std::vector<uint32_t> sizes_asked;
std::vector<uint32_t> sizes_after;
EfiGetVariable firmware_get_variable;

// Notes the size before forwarding because GetVariable writes to it, storing the needed size when
// the buffer is too small.
EfiStatus recording_get_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t* attributes,
                                 EfiUintn* data_size, void* data) {
  sizes_asked.push_back(*data_size);
  EfiStatus status = firmware_get_variable(name, vendor, attributes, data_size, data);
  sizes_after.push_back(*data_size);
  return status;
}

class SecureBootTest : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    sizes_asked.clear();
    sizes_after.clear();
    // The base SetUp has to run first: taken while the wrapper is still in the table, this pointer
    // would make the wrapper call itself.
    firmware_get_variable = fake_system_table()->RuntimeServices->GetVariable;
    fake_system_table()->RuntimeServices->GetVariable = recording_get_variable;
  }

  static void set(const char16_t* name, const EfiGuid& vendor, const VarSetup& setup) {
    if (!setup.data.empty()) fake_set_variable(name, vendor, setup.attributes, setup.data);
  }
};

// The line end is a plain \n to match console_lf(); the raw console text ends its lines with \r\n.
const char* const kError = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
const char* const kInfo = "EFI stub: UEFI Secure Boot is enabled.\n";

// SecureBoot missing or 0 means disabled, one that cannot be read means unknown, and both 1 and 2
// count as on. The other two variables are stricter: they disable only with a readable byte of
// exactly 1, and MokSBStateRT only if it is also volatile. So a 2 turns SecureBoot on but does not
// mean setup mode.
TEST_F(SecureBootTest, VariableCombinations) {
  const std::vector<SecureBootRow> rows = {
      {"no SecureBoot variable: disabled, silent", {}, {}, {}, SECURE_BOOT_DISABLED, false, false},
      {"SecureBoot 0: disabled", {{0}}, {}, {}, SECURE_BOOT_DISABLED, false, false},
      {"SecureBoot 0 wins over a MokSBStateRT of 0", {{0}}, {{0}}, {{0}, VOLATILE_ATTRS}, SECURE_BOOT_DISABLED,
       false, false},
      {"SecureBoot 1 in setup mode: disabled", {{1}}, {{1}}, {}, SECURE_BOOT_DISABLED, false, false},
      {"SecureBoot 1, SetupMode 0, no MOK state: enabled", {{1}}, {{0}}, {}, SECURE_BOOT_ENABLED, false, true},
      {"SecureBoot 1, SetupMode and MOK state missing: enabled", {{1}}, {}, {}, SECURE_BOOT_ENABLED, false, true},
      {"SecureBoot 2 counts as on", {{2}}, {{0}}, {}, SECURE_BOOT_ENABLED, false, true},
      {"SecureBoot 2 in setup mode: disabled", {{2}}, {{1}}, {}, SECURE_BOOT_DISABLED, false, false},
      {"SetupMode 2 is not setup mode", {{1}}, {{2}}, {}, SECURE_BOOT_ENABLED, false, true},
      {"volatile MokSBStateRT 1: disabled", {{1}}, {{0}}, {{1}, VOLATILE_ATTRS}, SECURE_BOOT_DISABLED, false,
       false},
      {"non-volatile MokSBStateRT 1: enabled", {{1}}, {{0}}, {{1}, NV_ATTRS}, SECURE_BOOT_ENABLED, false, true},
      {"volatile MokSBStateRT 2: enabled", {{1}}, {{0}}, {{2}, VOLATILE_ATTRS}, SECURE_BOOT_ENABLED, false, true},
      {"2-byte SecureBoot: unknown with the error", {{1, 0}}, {}, {}, SECURE_BOOT_UNKNOWN, true, false},
      {"2-byte SetupMode [1,0] is unreadable, not setup mode", {{1}}, {{1, 0}}, {}, SECURE_BOOT_ENABLED, false,
       true},
      {"2-byte MokSBStateRT [1,0] is unreadable: enabled", {{1}}, {{0}}, {{1, 0}, VOLATILE_ATTRS},
       SECURE_BOOT_ENABLED, false, true},
  };
  const EfiGuid global = EFI_GLOBAL_VARIABLE_GUID;
  const EfiGuid mok = MOK_STATE_VARIABLE_GUID;
  for (const SecureBootRow& row : rows) {
    SetUp();
    set(u"SecureBoot", global, row.secure_boot);
    set(u"SetupMode", global, row.setup_mode);
    set(u"MokSBStateRT", mok, row.mok_state);
    EXPECT_EQ(query_secure_boot_mode(), row.expected) << row.shows;
    std::string text = console_lf();
    EXPECT_EQ(text.find(kError) != std::string::npos, row.error_message) << row.shows << ": " << text;
    EXPECT_EQ(text.find(kInfo) != std::string::npos, row.info_message) << row.shows << ": " << text;
    // Every read asks for exactly one byte, also after a read that failed
    // because its variable was larger.
    for (uint32_t size : sizes_asked) EXPECT_EQ(size, 1u) << row.shows;
  }
}

TEST_F(SecureBootTest, ReadsTheVariablesInOrderWithTheirVendors) {
  fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, NV_ATTRS, {1});
  // A MokSBStateRT under the global vendor must not count.
  fake_set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE_GUID, VOLATILE_ATTRS, {1});
  EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_ENABLED);
  // SetupMode is absent here, and its failed read does not end the sequence: SecureBoot, SetupMode
  // and MokSBStateRT make three reads. The last one uses the other vendor GUID and finds nothing.
  EXPECT_EQ(fake_call_count("GetVariable"), 3);
}

TEST_F(SecureBootTest, ReadFailures) {
  struct Row {
    const char* shows;
    // Depends on the order in which query_secure_boot_mode reads; a changed order would make the
    // injected error hit another variable.
    int failing_read;  // 1 SecureBoot, 2 SetupMode, 3 MokSBStateRT
    EfiStatus status;
    std::vector<uint8_t> setup_mode;
    bool mok_disables;  // a volatile MokSBStateRT of 1 is present
    SecureBootMode expected;
  };
  // The last two rows store values that would mean disabled if they were read: SetupMode 1 and a
  // volatile MokSBStateRT of 1. The expected enabled shows that a failed read cannot disable. In
  // the second row the injected EFI_NOT_FOUND counts as a missing variable although SecureBoot
  // holds 1.
  const std::vector<Row> rows = {
      {"SecureBoot device error: unknown", 1, EFI_DEVICE_ERROR, {0}, true, SECURE_BOOT_UNKNOWN},
      {"SecureBoot not found by the firmware: disabled", 1, EFI_NOT_FOUND, {0}, false, SECURE_BOOT_DISABLED},
      {"failed SetupMode read counts as 0", 2, EFI_DEVICE_ERROR, {1}, false, SECURE_BOOT_ENABLED},
      {"failed MokSBStateRT read leaves validation on", 3, EFI_DEVICE_ERROR, {0}, true, SECURE_BOOT_ENABLED},
  };
  for (const Row& row : rows) {
    SetUp();
    fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, NV_ATTRS, {1});
    fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, NV_ATTRS, row.setup_mode);
    if (row.mok_disables) fake_set_variable(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID, VOLATILE_ATTRS, {1});
    fake_fail_call("GetVariable", row.failing_read, row.status);
    EXPECT_EQ(query_secure_boot_mode(), row.expected) << row.shows;
  }
}

TEST_F(SecureBootTest, QuietShowsTheErrorButNotTheInfo) {
  log_level = 4;
  // Two bytes do not fit the one-byte read, which leads to the error line; that line still prints
  // at level 4.
  fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, NV_ATTRS, {1, 0});
  EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_UNKNOWN);
  EXPECT_NE(console_lf().find(kError), std::string::npos);

  SetUp();
  // Set again after SetUp so that the level holds for this half too. The mode is enabled, but the
  // line that says so is held back.
  log_level = 4;
  fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, NV_ATTRS, {1});
  EXPECT_EQ(query_secure_boot_mode(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(console_lf(), "");
}

}  // namespace
