// Puts the loader's globals back to their values at load, between tests.
#include "tests/fakefw/fake_test.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/exit.h"
#include "uefi/file_load.h"
#include "uefi/graphics.h"

void reset_loader_globals() {
  system_table = nullptr;
  cpu_state_record = nullptr;
  reset_exit_state();
  log_level = 7;
  opt_nokaslr = 1;
  opt_noinitrd = 0;
  opt_nochunk = 0;
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  opt_efi_reset_flag = 0;
  text_to_path_protocol = nullptr;
  graphics_options = GraphicsOptions{};
}
