// Thin layer between the loader and the processor: register reads, the
// libfdt GOT fix-up and the hand-over into the start-up road. The target
// build implements it in platform_arm.cpp and the start-up code (boot/);
// the fake-firmware build in tests/fakefw/fake_platform.cpp.
#pragma once
#include <stdint.h>

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();   // only valid in HYP mode
uint32_t read_id_mmfr0();

// The payload's uncompressed_size_word and the bss the kernel needs above
// its image (word 3 of the ExtensionTable).
uint32_t kernel_uncompressed_size();
uint32_t kernel_bss_size();

constexpr uint32_t CPSR_MODE_MASK = 0x1F;
constexpr uint32_t CPSR_MODE_HYP = 0x1A;
constexpr uint32_t SCTLR_M_BIT = 0x1;

extern "C" {
// Points libfdt's stack-guard GOT entry at the run-time address (boot/).
void fixup_libfdt_got();
// Start-up road's hand-over entry: r0 = K, r1 = device tree, r2 = its size.
[[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void* tree, uint32_t tree_size);
}
