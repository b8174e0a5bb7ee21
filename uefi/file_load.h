// Loading the files that a prefix ("initrd=", "dtb=") names in the raw
// UTF-16 load options into one buffer of firmware pages.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/efi_file.h"

constexpr uint32_t FILE_NAME_MAX_UNITS = 255;  // a name is cut after this many units
constexpr uint32_t FILE_NAME_BUFFER_UNITS = 256;

// EFI_FILE_INFO with room for a 256-unit name: the one 0x250-byte buffer
// of a call, which first holds the name taken from the options.
struct FileInfoBuffer {
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EfiTime CreateTime;
  EfiTime LastAccessTime;
  EfiTime ModificationTime;
  uint64_t Attribute;
  EfiChar16 FileName[FILE_NAME_BUFFER_UNITS];
};
static_assert(offsetof(FileInfoBuffer, FileSize) == offsetof(EfiFileInfo, FileSize), "file info buffer layout");
static_assert(offsetof(FileInfoBuffer, Attribute) == offsetof(EfiFileInfo, Attribute), "file info buffer layout");
static_assert(offsetof(FileInfoBuffer, FileName) == EFI_FILE_INFO_FIXED_SIZE, "file info buffer layout");
static_assert(sizeof(FileInfoBuffer) == 0x250, "file info buffer size");

// The firmware's device-path-from-text protocol, looked up by the first file
// that needs it and kept; null until then and after a failed lookup.
extern EfiDevicePathFromTextProtocol* text_to_path_protocol;

// Called once per load before the search with the addresses of the options
// pointer and byte size; leaves both as they are.
void adjust_load_options_hook(const uint8_t** options, uint32_t* options_size);

// The next file name after `prefix` (prefix_bytes bytes, at least one unit)
// in `units` UTF-16 units at `options` (any alignment). Leading '\' and '/'
// are skipped; the name ends at a 0, space or line feed (consumed, not
// copied), at the end of the options, or after 255 units; it is written to
// `name` with a terminating 0. Returns false when no prefix is followed by
// at least one unit; otherwise stores the units consumed in *consumed.
bool next_file_name(const uint8_t* options, uint32_t units, const EfiChar16* prefix, uint32_t prefix_bytes,
                    EfiChar16 name[FILE_NAME_BUFFER_UNITS], uint32_t* consumed);

// Reads every file that `prefix` names, in order, back to back into pages
// at or below soft_limit (a second try at or below hard_limit after
// EFI_OUT_OF_RESOURCES, when soft_limit < hard_limit). 0: address and total
// stored; EFI_NOT_READY: nothing named or only empty files (0 and 0
// stored); EFI_INVALID_PARAMETER: a null result pointer; another status:
// a failure, nothing stored and nothing left allocated.
EfiStatus load_files_from_options(EfiLoadedImageProtocol* image, const EfiChar16* prefix, uint32_t prefix_bytes,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t* address_out,
                                  uint32_t* size_out);
