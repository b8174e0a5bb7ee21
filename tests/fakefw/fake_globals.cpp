// Puts the loader's globals back to their values at load, between tests.
// The tests link a copy of the loader library whose .data and .bss are
// renamed orvex_loader_data and orvex_loader_bss (loader_sections.py, which
// also refuses any other writable section), so that every loader global,
// named or file-local, lies in one of these two ranges.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/fakefw/fake_test.h"

extern "C" {
// Bounds of the renamed sections, defined by the linker.
extern uint8_t __start_orvex_loader_data[], __stop_orvex_loader_data[];
extern uint8_t __start_orvex_loader_bss[], __stop_orvex_loader_bss[];
}

namespace {

// The initialised globals as loaded; taken before main, when no loader code
// has run yet (the loader has no constructors of its own).
const std::vector<uint8_t> loaded_data(__start_orvex_loader_data, __stop_orvex_loader_data);

}  // namespace

void reset_loader_globals() {
  memcpy(__start_orvex_loader_data, loaded_data.data(), loaded_data.size());
  memset(__start_orvex_loader_bss, 0, __stop_orvex_loader_bss - __start_orvex_loader_bss);
}
