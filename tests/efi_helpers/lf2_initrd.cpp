// Test program: offers the file \initrd.lf2 of its own volume as the initrd
// through load-file-2 on the initrd media device path, then loads \ORVEX.EFI
// from the same volume and starts it with this program's own load options.
// Returns only when something fails (the status of the failing call).
#include <stdint.h>
#include <string.h>

#include "uefi/efi.h"
#include "uefi/efi_file.h"
#include "uefi/initrd.h"

namespace {

// What the load-file-2 service hands out; filled at run time (the program
// carries no relocations, so no pointer is initialised statically).
struct InitrdService {
  EfiLoadFile2Protocol protocol;
  InitrdMediaDevicePath path;
  const uint8_t* data;
  uint32_t size;
};

// Static because the firmware keeps the addresses of path and protocol after installation, and
// serve_initrd reads data and size from here while the child runs.
InitrdService service;

// Meant to be called twice: with no buffer or a short one it reports the size needed, then with a
// large enough buffer it copies the data. For a 5000-byte initrd, a call with size 0 sets
// *buffer_size to 5000 and returns EFI_BUFFER_TOO_SMALL.
EfiStatus serve_initrd(EfiLoadFile2Protocol*, EfiDevicePathProtocol* file_path, EfiBoolean boot_policy,
                       EfiUintn* buffer_size, void* buffer) {
  if (boot_policy) return EFI_UNSUPPORTED;
  if (!buffer_size || !file_path) return EFI_INVALID_PARAMETER;
  // The path of the handle has already been matched, so only the end node may be left; a further
  // node would name something that is not offered here.
  if (file_path->Type != EFI_DEVICE_PATH_TYPE_END) return EFI_NOT_FOUND;
  if (!buffer || *buffer_size < service.size) {
    *buffer_size = service.size;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, service.data, service.size);
  *buffer_size = service.size;
  return EFI_SUCCESS;
}

void say(EfiSystemTable* st, const char16_t* text) { st->ConOut->OutputString(st->ConOut, text); }

// Reads a whole file of the volume into pool memory.
EfiStatus read_file(EfiBootServices* bs, EfiFileProtocol* root, const char16_t* name, uint8_t** data,
                    uint32_t* size) {
  // On success the caller owns the pool block in *data; on failure *data and *size stay unset.
  EfiFileProtocol* file = nullptr;
  EfiStatus status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) return status;
  // The file name follows the fixed fields, so 512 more bytes are reserved for it; a name that
  // does not fit makes GetInfo fail.
  alignas(8) uint8_t info[EFI_FILE_INFO_FIXED_SIZE + 512];
  EfiUintn info_size = sizeof(info);
  const EfiGuid info_id = EFI_FILE_INFO_ID;
  status = file->GetInfo(file, &info_id, &info_size, info);
  uint64_t file_size = 0;
  if (status == EFI_SUCCESS) memcpy(&file_size, info + offsetof(EfiFileInfo, FileSize), sizeof(file_size));
  // Refuses empty files and those above 256 MiB, which also keeps the later casts to 32 bits
  // lossless.
  if (status == EFI_SUCCESS && (file_size == 0 || file_size > 0x10000000u)) status = EFI_BAD_BUFFER_SIZE;
  void* pool = nullptr;
  if (status == EFI_SUCCESS) status = bs->AllocatePool(EfiLoaderData, static_cast<EfiUintn>(file_size), &pool);
  uint32_t done = 0;
  while (status == EFI_SUCCESS && done < file_size) {
    EfiUintn count = static_cast<EfiUintn>(file_size) - done;
    status = file->Read(file, &count, static_cast<uint8_t*>(pool) + done);
    // A read may be short: after 4096 of 10000 bytes the next one asks for 5904. A count of 0
    // means the file ended early and would otherwise loop forever.
    if (status == EFI_SUCCESS && (count == 0 || count > file_size - done)) status = EFI_DEVICE_ERROR;
    done += count;
  }
  file->Close(file);
  if (status != EFI_SUCCESS) {
    // pool starts as null, so a failure before the allocation frees nothing.
    if (pool) bs->FreePool(pool);
    return status;
  }
  *data = static_cast<uint8_t*>(pool);
  *size = static_cast<uint32_t>(file_size);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EfiStatus efi_main(EfiHandle image, EfiSystemTable* st) {
  EfiBootServices* bs = st->BootServices;
  const EfiGuid loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  const EfiGuid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  const EfiGuid path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  const EfiGuid lf2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

  void* interface = nullptr;
  EfiStatus status = bs->HandleProtocol(image, &loaded_image_guid, &interface);
  if (status != EFI_SUCCESS) return status;
  EfiLoadedImageProtocol* self = static_cast<EfiLoadedImageProtocol*>(interface);
  status = bs->HandleProtocol(self->DeviceHandle, &fs_guid, &interface);
  if (status != EFI_SUCCESS) return status;
  EfiSimpleFileSystemProtocol* fs = static_cast<EfiSimpleFileSystemProtocol*>(interface);
  EfiFileProtocol* root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (status != EFI_SUCCESS) return status;

  uint8_t* initrd = nullptr;
  uint8_t* orvex = nullptr;
  uint32_t initrd_size = 0, orvex_size = 0;
  status = read_file(bs, root, u"\\initrd.lf2", &initrd, &initrd_size);
  if (status == EFI_SUCCESS) status = read_file(bs, root, u"\\ORVEX.EFI", &orvex, &orvex_size);
  root->Close(root);
  if (status != EFI_SUCCESS) {
    say(st, u"lf2_initrd: cannot read \\initrd.lf2 or \\ORVEX.EFI\r\n");
    return status;
  }

  service.protocol.LoadFile = serve_initrd;
  // The length is stored as two bytes, low byte first: a 4-byte node header plus the 16-byte GUID
  // makes 20. The end node is a bare header, hence 4.
  service.path.vendor = {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, {20, 0}};
  service.path.guid = ORVEX_EFI_INITRD_MEDIA_GUID;
  service.path.end = {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}};
  service.data = initrd;
  service.size = initrd_size;
  // A null handle makes the first install create a new one. The second install reuses it, so
  // whoever finds the device path finds load-file-2 on the same handle.
  EfiHandle handle = nullptr;
  status = bs->InstallProtocolInterface(&handle, &path_guid, EFI_NATIVE_INTERFACE, &service.path);
  if (status == EFI_SUCCESS) {
    status = bs->InstallProtocolInterface(&handle, &lf2_guid, EFI_NATIVE_INTERFACE, &service.protocol);
  }
  if (status != EFI_SUCCESS) {
    say(st, u"lf2_initrd: cannot install load-file-2\r\n");
    return status;
  }

  EfiHandle child = nullptr;
  // The image comes from the memory buffer, so no device path is passed.
  status = bs->LoadImage(0, image, nullptr, orvex, orvex_size, &child);
  if (status != EFI_SUCCESS) {
    say(st, u"lf2_initrd: LoadImage failed\r\n");
    return status;
  }
  status = bs->HandleProtocol(child, &loaded_image_guid, &interface);
  if (status != EFI_SUCCESS) return status;
  EfiLoadedImageProtocol* loaded = static_cast<EfiLoadedImageProtocol*>(interface);
  // Has to happen between LoadImage and StartImage, since the child reads its options once it
  // runs. Only the pointer is passed on; the text stays where this program received it.
  loaded->LoadOptions = self->LoadOptions;
  loaded->LoadOptionsSize = self->LoadOptionsSize;
  say(st, u"lf2_initrd: starting ORVEX.EFI\r\n");
  // The child runs inside this call, so the service and the initrd buffer remain in place while it
  // asks for them.
  return bs->StartImage(child, nullptr, nullptr);
}
