// The fake's configuration tables: InstallConfigurationTable and the
// table array of the system table.
#include "tests/fakefw/fake_state.h"

namespace {

// ---------------------------------------------------------------------------
// Boot services: configuration tables
// ---------------------------------------------------------------------------
void publish_tables() {
  // The system table points straight into the vector's storage. Adding or erasing an entry can
  // move that storage or change the count, so this has to follow each such change.
  fake_state->st.NumberOfTableEntries = static_cast<EfiUintn>(fake_state->tables.size());
  fake_state->st.ConfigurationTable = fake_state->tables.empty() ? nullptr : fake_state->tables.data();
}

// One call covers four cases: a known guid is replaced, or removed when table is null; an unknown
// one is added, or answered EFI_NOT_FOUND when table is null.
EfiStatus fw_install_configuration_table(const EfiGuid* guid, void* table) {
  BEGIN("InstallConfigurationTable", FAKE_BOOT_SERVICE);
  if (!guid) END(EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < fake_state->tables.size(); i++) {
    if (!efi_guid_equal(fake_state->tables[i].VendorGuid, *guid)) continue;
    if (table) {
      fake_state->tables[i].VendorTable = table;
    } else {
      // Later entries move down one place; the function returns right after, so the loop never
      // goes on with a shifted index.
      fake_state->tables.erase(fake_state->tables.begin() + i);
    }
    publish_tables();
    END(EFI_SUCCESS);
  }
  if (!table) END(EFI_NOT_FOUND);
  fake_state->tables.push_back({*guid, table});
  publish_tables();
  END(EFI_SUCCESS);
}

}  // namespace

void fake_table_services(FakeState* s) {
  s->bs.InstallConfigurationTable = fw_install_configuration_table;
  // Works on fake_state and not on s, so the global must already point at the new state.
  publish_tables();
}

void fake_install_table(const EfiGuid& guid, void* table) {
  for (EfiConfigurationTable& t : fake_state->tables) {
    if (efi_guid_equal(t.VendorGuid, guid)) {
      // Overwriting in place changes neither the address nor the count, so nothing needs
      // publishing again.
      t.VendorTable = table;
      return;
    }
  }
  fake_state->tables.push_back({guid, table});
  publish_tables();
}

void* fake_find_table(const EfiGuid& guid) {
  for (const EfiConfigurationTable& t : fake_state->tables) {
    if (efi_guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

uint32_t fake_table_count() { return static_cast<uint32_t>(fake_state->tables.size()); }
