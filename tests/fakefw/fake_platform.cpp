// The loader's processor layer on the fake: register values come from
// fake_cpu(), and the hand-over returns to the test through longjmp.
#include <setjmp.h>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/entry.h"
#include "uefi/platform.h"

// Stands in for the processor-specific layer so that the loader can run inside a test process.
// fake_run arms a jump target and calls the code under test; uefi_handover_entry stores its
// arguments in the result and jumps back there instead of starting a kernel. Both share the two
// handover pointers, which are set only while a run is active.
int& fake_fixup_calls_counter();

namespace {
jmp_buf* handover_target;
FakeBootResult* handover_result;
}  // namespace

// The register value switches once boot services have exited, so a test can give the processor a
// different state after the exit.
uint32_t read_cpsr() { return fake_boot_services_exited() ? fake_cpu().cpsr_after_exit : fake_cpu().cpsr; }
uint32_t read_sctlr() { return fake_boot_services_exited() ? fake_cpu().sctlr_after_exit : fake_cpu().sctlr; }
uint32_t read_hsctlr() {
  return fake_boot_services_exited() ? fake_cpu().hsctlr_after_exit : fake_cpu().hsctlr;
}
uint32_t read_id_mmfr0() { return fake_cpu().id_mmfr0; }
uint32_t kernel_uncompressed_size() { return fake_cpu().kernel_size; }
uint32_t kernel_bss_size() { return fake_cpu().kernel_bss; }

extern "C" void fixup_libfdt_got() { fake_fixup_calls_counter()++; }

extern "C" void uefi_handover_entry(uint32_t kernel_address, const void* tree, uint32_t tree_size) {
  // Without an active run there is no frame to jump back to.
  if (!handover_target) abort();
  handover_result->handed_over = true;
  handover_result->kernel_address = kernel_address;
  handover_result->tree = tree;
  handover_result->tree_size = tree_size;
  longjmp(*handover_target, 1);
}

FakeBootResult fake_run(EfiStatus (*fn)(void* context), void* context) {
  FakeBootResult result{};
  jmp_buf target;
  handover_target = &target;
  handover_result = &result;
  // The jump back arrives here with 1, so status is set only when fn returns by itself; after a
  // hand-over it keeps its initial value.
  if (setjmp(target) == 0) {
    result.status = fn(context);
  }
  handover_target = nullptr;
  handover_result = nullptr;
  return result;
}

namespace {
EfiStatus run_entry(void*) { return uefi_entry(fake_image_handle(), fake_system_table()); }
}  // namespace

FakeBootResult fake_run_entry() { return fake_run(run_entry, nullptr); }
