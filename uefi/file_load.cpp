#include "uefi/file_load.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/memory.h"

EfiDevicePathFromTextProtocol* text_to_path_protocol = nullptr;

namespace {

constexpr uint32_t PAGE_MASK = EFI_PAGE_SIZE - 1;
// Largest total whose page rounding fits 32 bits.
constexpr uint32_t MAX_FILES_TOTAL = 0xFFFFF000u;

inline uint16_t unit_at(const uint8_t* units, uint32_t index) {
  return static_cast<uint16_t>(units[2 * index] | (units[2 * index + 1] << 8));
}

inline uint32_t round_to_pages(uint32_t bytes) { return (bytes + PAGE_MASK) & ~PAGE_MASK; }

// Root directory and file open during one file step, and the buffer held.
struct LoadState {
  EfiFileProtocol* root;
  EfiFileProtocol* file;
  uint32_t buffer;
  uint32_t buffer_size;  // bytes the held buffer was allocated for
  uint32_t total;
};

void close_open_files(LoadState* state) {
  if (state->file) state->file->Close(state->file);
  if (state->root) state->root->Close(state->root);
  state->file = nullptr;
  state->root = nullptr;
}

// Replaces the name by the path name of a file-path node: the node's
// bytes after its header, which must fit the name buffer with their 0.
EfiStatus take_node_path_name(const EfiDevicePathProtocol* node, EfiChar16* name) {
  uint32_t length = node->Length[0] | (node->Length[1] << 8);
  if (length < sizeof(EfiDevicePathProtocol)) {
    log_printf(LOG_ERROR "ERROR: Invalid device path node length: %u\n", length);
    return EFI_LOAD_ERROR;
  }
  uint32_t bytes = length - sizeof(EfiDevicePathProtocol);
  const uint32_t capacity = FILE_NAME_BUFFER_UNITS * sizeof(EfiChar16);
  if (bytes > capacity) {
    log_printf(LOG_ERROR "ERROR: File path too long\n");
    return EFI_LOAD_ERROR;
  }
  memcpy(name, reinterpret_cast<const uint8_t*>(node) + sizeof(EfiDevicePathProtocol), bytes);
  if (bytes < capacity) {
    name[bytes / 2] = 0;
  } else if (name[FILE_NAME_BUFFER_UNITS - 1] != 0) {
    log_printf(LOG_ERROR "ERROR: File path too long\n");
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

// OpenVolume on a file system, with the message its failure gets on either
// volume.
EfiStatus open_volume(EfiSimpleFileSystemProtocol* fs, EfiFileProtocol** root) {
  EfiStatus status = fs->OpenVolume(fs, root);
  if (status != EFI_SUCCESS) log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Opens the root of the volume that the name's device-path text leads to,
// taking the node's path name as the name. EFI_NOT_FOUND and
// EFI_UNSUPPORTED mean the name designates no usable volume.
EfiStatus open_designated_volume(EfiChar16* name, EfiFileProtocol** root) {
  EfiBootServices* bs = boot_services();
  const EfiGuid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

  if (!text_to_path_protocol) {
    const EfiGuid text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
    void* interface = nullptr;
    if (bs->LocateProtocol(&text_guid, nullptr, &interface) != EFI_SUCCESS || !interface) return EFI_UNSUPPORTED;
    text_to_path_protocol = static_cast<EfiDevicePathFromTextProtocol*>(interface);
  }

  EfiDevicePathProtocol* path = text_to_path_protocol->ConvertTextToDevicePath(name);
  if (!path) return EFI_NOT_FOUND;

  EfiStatus outcome = EFI_NOT_FOUND;
  EfiSimpleFileSystemProtocol* fs = nullptr;
  EfiDevicePathProtocol* rest = path;
  EfiHandle handle = nullptr;
  void* interface = nullptr;
  if (bs->LocateDevicePath(&fs_guid, &rest, &handle) == EFI_SUCCESS &&
      bs->HandleProtocol(handle, &fs_guid, &interface) == EFI_SUCCESS && interface) {
    fs = static_cast<EfiSimpleFileSystemProtocol*>(interface);
    if (rest->Type != EFI_DEVICE_PATH_TYPE_MEDIA || rest->SubType != EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH) {
      log_printf(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type, rest->SubType);
      outcome = EFI_LOAD_ERROR;
    } else {
      outcome = take_node_path_name(rest, name);
    }
  }
  bs->FreePool(path);
  if (!fs || outcome != EFI_SUCCESS) return outcome;
  return open_volume(fs, root);
}

// Opens the root directory for one file: the designated volume, or the
// image's own volume when the name designates none.
EfiStatus open_root_for(EfiLoadedImageProtocol* image, EfiChar16* name, EfiFileProtocol** root) {
  EfiStatus outcome = open_designated_volume(name, root);
  if (outcome == EFI_SUCCESS) return outcome;
  if (outcome != EFI_NOT_FOUND && outcome != EFI_UNSUPPORTED) return outcome;

  const EfiGuid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  void* interface = nullptr;
  EfiStatus status = boot_services()->HandleProtocol(image->DeviceHandle, &fs_guid, &interface);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  return open_volume(static_cast<EfiSimpleFileSystemProtocol*>(interface), root);
}

// Makes the held buffer large enough for new_total bytes, keeping the
// bytes already loaded.
EfiStatus grow_buffer(LoadState* state, uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit) {
  if (round_to_pages(new_total) <= round_to_pages(state->total)) return EFI_SUCCESS;
  uint32_t address = 0;
  EfiStatus status;
  if (soft_limit < hard_limit) {
    status = allocate_pages(new_total, &address, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages(new_total, &address, hard_limit);
  } else {
    status = allocate_pages(new_total, &address, hard_limit);
  }
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  if (state->buffer) {
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
           reinterpret_cast<const void*>(static_cast<uintptr_t>(state->buffer)), state->total);
    free_pages(state->buffer_size, state->buffer);
  }
  state->buffer = address;
  state->buffer_size = new_total;
  return EFI_SUCCESS;
}

// Reads size bytes of the open file to dest. A read that stops making
// progress or reports more than it was asked for is a read failure.
EfiStatus read_whole_file(EfiFileProtocol* file, uint8_t* dest, uint32_t size) {
  uint32_t remaining = size;
  while (remaining != 0) {
    EfiUintn count = remaining;
    EfiStatus status = file->Read(file, &count, dest);
    if (status == EFI_SUCCESS && (count == 0 || count > remaining)) status = EFI_DEVICE_ERROR;
    if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    dest += count;
    remaining -= count;
  }
  return EFI_SUCCESS;
}

// Opens, sizes and reads the file named in info->FileName, appending it to
// the held buffer.
EfiStatus load_one_file(EfiLoadedImageProtocol* image, FileInfoBuffer* info, uint32_t soft_limit,
                        uint32_t hard_limit, LoadState* state) {
  EfiChar16* name = info->FileName;
  EfiStatus status = open_root_for(image, name, &state->root);
  if (status != EFI_SUCCESS) {
    state->root = nullptr;
    return status;
  }

  for (uint32_t i = 0; name[i] != 0; i++) {
    if (name[i] == u'/') name[i] = u'\\';
  }
  status = state->root->Open(state->root, &state->file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    state->file = nullptr;
    log_printf(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    return status;
  }

  const EfiGuid info_id = EFI_FILE_INFO_ID;
  EfiUintn info_size = sizeof(FileInfoBuffer);
  status = state->file->GetInfo(state->file, &info_id, &info_size, info);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  name[FILE_NAME_BUFFER_UNITS - 1] = 0;
  if (info->Attribute & EFI_FILE_DIRECTORY) {
    log_printf(LOG_ERROR "ERROR: Not a file: %ls\n", name);
    return EFI_ACCESS_DENIED;
  }
  // Sizes beyond 32 bits, or totals whose page rounding would wrap, are
  // refused rather than truncated.
  if (info->FileSize > MAX_FILES_TOTAL || MAX_FILES_TOTAL - state->total < info->FileSize) {
    log_printf(LOG_ERROR "ERROR: Files too large to load\n");
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t size = static_cast<uint32_t>(info->FileSize);
  uint32_t new_total = state->total + size;

  status = grow_buffer(state, new_total, soft_limit, hard_limit);
  if (status != EFI_SUCCESS) return status;

  uint8_t* dest = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(state->buffer)) + state->total;
  status = read_whole_file(state->file, dest, size);
  if (status != EFI_SUCCESS) return status;

  close_open_files(state);
  state->total = new_total;
  return EFI_SUCCESS;
}

}  // namespace

void adjust_load_options_hook(const uint8_t** options, uint32_t* options_size) {
  (void)options;
  (void)options_size;
}

bool next_file_name(const uint8_t* options, uint32_t units, const EfiChar16* prefix, uint32_t prefix_bytes,
                    EfiChar16 name[FILE_NAME_BUFFER_UNITS], uint32_t* consumed) {
  uint32_t prefix_units = prefix_bytes / 2;
  uint32_t start = 0;
  for (;; start++) {
    if (start + prefix_units >= units) return false;
    if (memcmp(options + 2 * start, prefix, prefix_bytes) == 0) break;
  }

  uint32_t i = start + prefix_units;
  while (i < units && (unit_at(options, i) == u'\\' || unit_at(options, i) == u'/')) i++;

  uint32_t length = 0;
  while (i < units && length < FILE_NAME_MAX_UNITS) {
    uint16_t unit = unit_at(options, i++);
    if (unit == 0 || unit == u' ' || unit == u'\n') break;
    name[length++] = unit;
  }
  name[length] = 0;
  *consumed = i;
  return true;
}

EfiStatus load_files_from_options(EfiLoadedImageProtocol* image, const EfiChar16* prefix, uint32_t prefix_bytes,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t* address_out,
                                  uint32_t* size_out) {
  if (!address_out || !size_out) return EFI_INVALID_PARAMETER;

  const uint8_t* options = static_cast<const uint8_t*>(image->LoadOptions);
  uint32_t options_size = image->LoadOptionsSize;
  adjust_load_options_hook(&options, &options_size);
  uint32_t units = options ? options_size / 2 : 0;

  LoadState state = {};
  FileInfoBuffer info;
  uint32_t consumed = 0;
  while (next_file_name(options, units, prefix, prefix_bytes, info.FileName, &consumed)) {
    options += 2 * consumed;
    units -= consumed;
    EfiStatus status = load_one_file(image, &info, soft_limit, hard_limit, &state);
    if (status != EFI_SUCCESS) {
      close_open_files(&state);
      free_pages(state.buffer_size, state.buffer);
      return status;
    }
  }

  *address_out = state.buffer;
  *size_out = state.total;
  return state.total ? EFI_SUCCESS : EFI_NOT_READY;
}
