// Entropy seed: RNG protocol, "RandomSeed" variable and an earlier table.
#include "uefi/seed.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/memory.h"

namespace {

constexpr char16_t RANDOM_SEED_VARIABLE[] = u"RandomSeed";

bool add_checked(uint32_t a, uint32_t b, uint32_t* sum) {
  if (a > 0xFFFFFFFFu - b) return false;
  *sum = a + b;
  return true;
}

// Memory type of the firmware map range that holds [address, address + size)
// whole; false when no single range does or the map cannot be read.
bool memory_type_of(uint32_t address, uint32_t size, uint32_t* type) {
  uint32_t end;
  if (!add_checked(address, size, &end)) return false;
  MemoryMapRecord* map = nullptr;
  if (get_memory_map(&map, 0) != EFI_SUCCESS) return false;
  bool found = false;
  uint32_t stride = map->desc_size;
  if (stride >= sizeof(EfiMemoryDescriptor)) {
    const uint8_t* descriptors = memory_map_descriptors(map);
    uint32_t limit = map->map_size < map->capacity ? map->map_size : map->capacity;
    for (uint32_t offset = 0; limit - offset >= stride; offset += stride) {
      EfiMemoryDescriptor desc;
      memcpy(&desc, descriptors + offset, sizeof desc);
      uint64_t start = desc.PhysicalStart;
      uint64_t stop = start + desc.NumberOfPages * EFI_PAGE_SIZE;
      if (desc.NumberOfPages > (1ull << 40)) continue;
      if (start <= address && end <= stop) {
        *type = desc.Type;
        found = true;
        break;
      }
    }
  }
  boot_services()->FreePool(map);
  return found;
}

// A table an earlier stage left may be given back with FreePool only when it
// is pool memory of a kind a boot stage allocates for the kernel or itself:
// 8-byte aligned (as every pool block) in EfiACPIReclaimMemory or
// EfiLoaderData. The firmware's own tables (runtime data, reserved memory)
// are never freed.
bool earlier_table_may_be_freed(const RandomSeedRecord* table, uint32_t extent) {
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
  if (address & 7) return false;
  uint32_t type;
  if (!memory_type_of(address, extent, &type)) return false;
  return type == EfiACPIReclaimMemory || type == EfiLoaderData;
}

// A table whose seed was not merged may be written only when all of it lies
// in allocated RAM.
bool earlier_table_may_be_written(const RandomSeedRecord* table, uint32_t extent) {
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
  uint32_t type;
  if (!memory_type_of(address, extent, &type)) return false;
  switch (type) {
    case EfiLoaderData:
    case EfiBootServicesData:
    case EfiRuntimeServicesData:
    case EfiACPIReclaimMemory:
      return true;
    default:
      return false;
  }
}

// The earlier table no longer listed: its seed bytes are zeroed (its size
// word keeps its value); a merged one is freed when it may be.
void retire_earlier_table(RandomSeedRecord* earlier, bool merged) {
  uint32_t size = earlier->seed_size;
  if (size == 0) return;
  uint32_t extent;
  if (!add_checked(size, SEED_RECORD_HEADER_SIZE, &extent)) return;
  if (merged) {
    zero_secret(seed_bytes(earlier), size);
    if (earlier_table_may_be_freed(earlier, extent)) boot_services()->FreePool(earlier);
    return;
  }
  if (earlier_table_may_be_written(earlier, extent)) zero_secret(seed_bytes(earlier), size);
}

}  // namespace

void zero_secret(void* buffer, uint32_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
  for (uint32_t i = 0; i < size; ++i) p[i] = 0;
}

EfiStatus install_random_seed_table() {
  EfiBootServices* bs = boot_services();
  EfiRuntimeServices* rs = runtime_services();

  void* interface = nullptr;
  EfiStatus locate_status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  EfiRngProtocol* rng = locate_status == EFI_SUCCESS ? static_cast<EfiRngProtocol*>(interface) : nullptr;
  if (locate_status == EFI_SUCCESS && !rng) locate_status = EFI_NOT_FOUND;
  EfiUintn variable_size = 0;
  rs->GetVariable(RANDOM_SEED_VARIABLE, &ORVEX_EFI_RANDOM_SEED_GUID, nullptr, &variable_size, nullptr);
  if (!rng && variable_size == 0) return locate_status;

  // Every share that is expected, each sum checked: a variable size from
  // outside must not wrap the allocation.
  bool sizes_fit = true;
  uint32_t total = rng ? SEED_RNG_BYTES : 0;
  sizes_fit = add_checked(total, variable_size, &total);
  RandomSeedRecord* earlier =
      static_cast<RandomSeedRecord*>(find_config_table(ORVEX_EFI_RANDOM_SEED_GUID));
  bool merge = earlier && earlier->seed_size <= SEED_EARLIER_MERGE_LIMIT;
  uint32_t earlier_size = merge ? earlier->seed_size : 0;
  sizes_fit = sizes_fit && add_checked(total, earlier_size, &total);
  uint32_t allocation = 0;
  sizes_fit = sizes_fit && add_checked(total, SEED_RECORD_HEADER_SIZE, &allocation);

  void* block = nullptr;
  EfiStatus status = sizes_fit ? bs->AllocatePool(EfiACPIReclaimMemory, allocation, &block)
                               : EFI_OUT_OF_RESOURCES;
  if (status != EFI_SUCCESS) {
    log_printf(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    if (earlier) log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
  }
  // Bytes no share fills stay zero.
  memset(block, 0, allocation);
  RandomSeedRecord* record = static_cast<RandomSeedRecord*>(block);
  uint8_t* seed = seed_bytes(record);
  uint32_t used = 0;
  EfiStatus failure = EFI_SUCCESS;

  if (rng) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, seed);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, SEED_RNG_BYTES, seed);
    // Whatever a failed call left there is overwritten or zeroed below.
    if (status == EFI_SUCCESS)
      used = SEED_RNG_BYTES;
    else
      failure = status;
  }

  if (variable_size != 0) {
    EfiUintn read_size = variable_size;
    status = rs->GetVariable(RANDOM_SEED_VARIABLE, &ORVEX_EFI_RANDOM_SEED_GUID, nullptr, &read_size,
                             seed + used);
    // A read that claims more than the buffer it was given is not trusted.
    if (status == EFI_SUCCESS && read_size > variable_size) status = EFI_BAD_BUFFER_SIZE;
    if (status == EFI_SUCCESS) {
      status = rs->SetVariable(RANDOM_SEED_VARIABLE, &ORVEX_EFI_RANDOM_SEED_GUID, 0, 0, nullptr);
      if (status == EFI_SUCCESS) {
        used += read_size;
      } else {
        zero_secret(seed + used, variable_size);
        failure = status;
      }
    } else {
      zero_secret(seed + used, variable_size);
      failure = status;
    }
  }

  if (used != 0) {
    if (earlier_size != 0) {
      memcpy(seed + used, seed_bytes(earlier), earlier_size);
      used += earlier_size;
    }
    // Nothing past the seed keeps bytes a failed or short read left there.
    zero_secret(seed + used, total - used);
    record->seed_size = used;
    status = bs->InstallConfigurationTable(&ORVEX_EFI_RANDOM_SEED_GUID, record);
    if (status == EFI_SUCCESS) {
      if (earlier) retire_earlier_table(earlier, merge);
      return EFI_SUCCESS;
    }
    failure = status;
  }

  zero_secret(block, allocation);
  bs->FreePool(block);
  log_printf(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (earlier) log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  return failure != EFI_SUCCESS ? failure : EFI_NOT_FOUND;
}

EfiStatus rng_get_bytes(uint32_t size, uint8_t* buffer) {
  void* interface = nullptr;
  EfiStatus status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  if (status != EFI_SUCCESS) return status;
  EfiRngProtocol* rng = static_cast<EfiRngProtocol*>(interface);
  if (!rng) return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, size, buffer);
}
