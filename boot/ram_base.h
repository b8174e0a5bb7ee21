// Start of RAM from the boot loader's device tree (raw road only). Runs
// before the address-slot fix-up: uses no global data.
#pragma once
#include <stdint.h>

extern "C" {
// The guess (running address rounded down to 128 MiB) when the tree lists
// memory holding it, else the lowest listed RAM start rounded up to 2 MiB;
// a usable range in /chosen restricts the search. Any tree that cannot be
// used gives the guess back.
uint32_t discover_ram_base(uint32_t guess, const void* boot_params);

// Big-endian cells: count 2 gives first << 32 | second, any other count the
// first cell.
uint64_t read_cells_value(const void* cells, uint32_t count);

// The root's "#address-cells" or "#size-cells": the first cell of a value
// of at least 4 bytes, else 1.
uint32_t root_cell_count(const void* tree, const char* name);
}
