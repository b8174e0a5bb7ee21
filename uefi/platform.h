// Thin layer between the loader and the processor: register reads and image
// facts. The target build implements it in platform_arm.cpp; the
// fake-firmware build in tests/fakefw/fake_platform.cpp. The libfdt GOT
// fix-up and the hand-over into the start-up road are declared with the
// image layout (include/image_layout.h), register names and bits in
// include/cp15.h.
#pragma once
#include <stdint.h>

#include "include/cp15.h"
#include "include/image_layout.h"

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();   // only valid in HYP mode
uint32_t read_id_mmfr0();

// The payload's uncompressed_size_word and the bss the kernel needs above
// its image (word EXT_KERNEL_BSS of the ExtensionTable).
uint32_t kernel_uncompressed_size();
uint32_t kernel_bss_size();
