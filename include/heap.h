// decompressor_heap: a 64 KiB bump heap. Blocks are 8-byte aligned; space
// comes back only when every block handed out has been released.
#pragma once
#include <stdint.h>

extern "C" {
void* heap_alloc(int32_t size);
void heap_release(void* block);
}
