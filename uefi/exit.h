// Exit from boot services, the runtime virtual map and the hand-over.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/memory.h"

struct ExitContext {
  MemoryMapRecord* memory_map;  // the final map, set by the callback
  uint8_t* runtime_descs;       // runtime-map buffer (null with novamap)
  uint32_t runtime_desc_count;
  uint32_t new_tree;            // the 2 MiB tree
  uint32_t runtime_capacity;    // bytes of room in runtime_descs
};

typedef EfiStatus (*ExitMapCallback)(MemoryMapRecord* record, ExitContext* context);

constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000ull;

EfiStatus prepare_tree_and_hand_over(EfiHandle image_handle, EfiLoadedImageProtocol* image, uint32_t kernel_address,
                                     const char* cmdline);

// Allocates the runtime-map buffer sized to the map as probed now; stores
// its byte capacity, the descriptor size and version.
EfiStatus alloc_runtime_map_buffer(uint8_t** buffer_out, uint32_t* capacity_out, uint32_t* desc_size_out,
                                   uint32_t* desc_ver_out);

// Gives the runtime descriptors their virtual addresses and copies them to
// output (at most capacity bytes). False when they do not all fit.
bool build_runtime_virtual_map(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size, uint8_t* output,
                               uint32_t capacity, uint32_t* count_out);

EfiStatus finalize_memory_map_callback(MemoryMapRecord* record, ExitContext* context);

EfiStatus exit_boot_services_with_map(EfiHandle image_handle, ExitContext* context, ExitMapCallback callback);

// True once ExitBootServices has been called in this boot, whatever it
// answered: from then on only memory allocation and runtime services.
bool exit_boot_services_was_called();
void reset_exit_state();
