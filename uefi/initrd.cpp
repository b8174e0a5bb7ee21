#include "uefi/initrd.h"

#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/efi_file.h"
#include "uefi/file_load.h"
#include "uefi/memory.h"
#include "uefi/tpm.h"

namespace {

constexpr InitrdMediaDevicePath initrd_media_device_path = {
    {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, {20, 0}},
    ORVEX_EFI_INITRD_MEDIA_GUID,
    {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}},
};

// Where the initrd bytes came from and the pages that hold them.
struct InitrdPages {
  uint32_t address;
  uint32_t size;       // initrd bytes
  uint32_t allocated;  // bytes the pages were taken for
};

// Outcome of the load-file-2 source: EFI_SUCCESS with pages, NO_INITRD
// when the service offers an empty initrd, or a status (EFI_NOT_FOUND lets
// the caller fall back to the named files).
constexpr EfiStatus NO_INITRD = 1;

EfiStatus load_from_device_path(uint32_t hard_limit, InitrdPages* pages) {
  EfiBootServices* bs = boot_services();
  const EfiGuid lf2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

  EfiDevicePathProtocol* path =
      const_cast<EfiDevicePathProtocol*>(&initrd_media_device_path.vendor);
  EfiHandle handle = nullptr;
  EfiStatus status = bs->LocateDevicePath(&lf2_guid, &path, &handle);
  if (status != EFI_SUCCESS) return status;
  void* interface = nullptr;
  status = bs->HandleProtocol(handle, &lf2_guid, &interface);
  if (status != EFI_SUCCESS) return status;
  EfiLoadFile2Protocol* lf2 = static_cast<EfiLoadFile2Protocol*>(interface);

  EfiUintn size = 0;
  if (lf2->LoadFile(lf2, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  if (size == 0) return NO_INITRD;

  uint32_t address = 0;
  status = allocate_pages(size, &address, hard_limit);
  if (status != EFI_SUCCESS) return status;

  // The second call may rewrite the size: the pages are given back with
  // the size they were taken for, and a size beyond them is refused.
  EfiUintn loaded = size;
  status = lf2->LoadFile(lf2, path, 0, &loaded, reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  if (status != EFI_SUCCESS || loaded > size) {
    free_pages(size, address);
    return EFI_LOAD_ERROR;
  }
  if (loaded == 0) {
    free_pages(size, address);
    return NO_INITRD;
  }

  log_printf(LOG_INFO "Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");
  if (measure_data_for_event(address, loaded, TAGGED_EVENT_INITRD) == EFI_SUCCESS) {
    log_printf(LOG_INFO "Measured initrd data into PCR 9\n");
  }
  pages->address = address;
  pages->size = loaded;
  pages->allocated = size;
  return EFI_SUCCESS;
}

EfiStatus fail(EfiStatus status) {
  log_printf(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
  return status;
}

}  // namespace

EfiStatus load_initrd(EfiLoadedImageProtocol* image, uint32_t soft_limit, uint32_t hard_limit,
                      InitrdRecord** record_out) {
  if (opt_noinitrd) return EFI_SUCCESS;

  InitrdPages pages = {};
  EfiStatus status = load_from_device_path(hard_limit, &pages);
  if (status == NO_INITRD) return EFI_SUCCESS;
  if (status != EFI_SUCCESS) {
    if (status != EFI_NOT_FOUND) return fail(status);
    if (!image) return EFI_SUCCESS;
    status = load_files_from_options(image, u"initrd=", 14, soft_limit, hard_limit, &pages.address, &pages.size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return fail(status);
    pages.allocated = pages.size;
    log_printf(LOG_INFO "Loaded initrd from command line option\n");
  }

  EfiBootServices* bs = boot_services();
  void* pool = nullptr;
  status = bs->AllocatePool(EfiLoaderData, sizeof(InitrdRecord), &pool);
  if (status != EFI_SUCCESS) {
    free_pages(pages.allocated, pages.address);
    return fail(status);
  }
  InitrdRecord* record = static_cast<InitrdRecord*>(pool);
  record->initrd_base = pages.address;
  record->initrd_size = pages.size;
  const EfiGuid initrd_guid = ORVEX_EFI_INITRD_MEDIA_GUID;
  status = bs->InstallConfigurationTable(&initrd_guid, record);
  if (status != EFI_SUCCESS) {
    bs->FreePool(record);
    free_pages(pages.allocated, pages.address);
    return fail(status);
  }
  if (record_out) *record_out = record;
  return EFI_SUCCESS;
}
