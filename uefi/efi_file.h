// UEFI file access types used by the loader: simple file system, file,
// file information, device path from text and load-file-2, laid out for
// 32-bit ARM (UINTN and pointers 32 bits, UINT64 8-byte aligned).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// ---------------------------------------------------------------------------
// File protocol
// ---------------------------------------------------------------------------
constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
// Attribute bit, not an open mode: it belongs with EfiFileInfo::Attribute and Open's attributes
// argument, while EFI_FILE_MODE_READ goes in open_mode.
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;

// Declared ahead because the function types below take a pointer to the structure that in turn
// holds those functions.
struct EfiFileProtocol;
// The parameter types fix where the firmware finds its arguments. On 32-bit ARM the first three
// pointers take r0 to r2, r3 is skipped because a 64-bit value needs an even register pair, and
// open_mode and attributes go on the stack.
typedef EfiStatus (*EfiFileOpen)(EfiFileProtocol* self, EfiFileProtocol** new_handle, const EfiChar16* file_name,
                                 uint64_t open_mode, uint64_t attributes);
typedef EfiStatus (*EfiFileClose)(EfiFileProtocol* self);
// Consumes the handle even when the file could not be deleted, so Close must not follow.
typedef EfiStatus (*EfiFileDelete)(EfiFileProtocol* self);
// buffer_size is read as the capacity and rewritten with the bytes delivered. At end of file the
// call succeeds with a size of 0, so a reader must check the size as well as the status.
typedef EfiStatus (*EfiFileRead)(EfiFileProtocol* self, EfiUintn* buffer_size, void* buffer);
typedef EfiStatus (*EfiFileWrite)(EfiFileProtocol* self, EfiUintn* buffer_size, const void* buffer);
typedef EfiStatus (*EfiFileGetPosition)(EfiFileProtocol* self, uint64_t* position);
typedef EfiStatus (*EfiFileSetPosition)(EfiFileProtocol* self, uint64_t position);
// buffer_size works both ways: a buffer that is too small yields EFI_BUFFER_TOO_SMALL and the size
// needed. A caller can therefore probe with size 0, allocate, then call again.
typedef EfiStatus (*EfiFileGetInfo)(EfiFileProtocol* self, const EfiGuid* information_type, EfiUintn* buffer_size,
                                    void* buffer);
// Unlike GetInfo, the size is passed by value, since nothing is reported back through it.
typedef EfiStatus (*EfiFileSetInfo)(EfiFileProtocol* self, const EfiGuid* information_type, EfiUintn buffer_size,
                                    const void* buffer);
typedef EfiStatus (*EfiFileFlush)(EfiFileProtocol* self);

// The firmware fills in this table and callers reach its functions by offset, so members may not
// be reordered, removed or resized.
struct EfiFileProtocol {
  uint64_t Revision;
  EfiFileOpen Open;
  EfiFileClose Close;
  EfiFileDelete Delete;
  EfiFileRead Read;
  EfiFileWrite Write;
  EfiFileGetPosition GetPosition;
  EfiFileSetPosition SetPosition;
  EfiFileGetInfo GetInfo;
  EfiFileSetInfo SetInfo;
  EfiFileFlush Flush;
  // Revision 2 members (OpenEx, ReadEx, WriteEx, FlushEx); not used here.
  void* OpenEx;
  void* ReadEx;
  void* WriteEx;
  void* FlushEx;
};
#if defined(__arm__)
// Checked on ARM alone because the offsets depend on 4-byte pointers: Close would move from 12 to
// 16 with 8-byte ones.
static_assert(offsetof(EfiFileProtocol, Open) == 8, "file protocol layout");
static_assert(offsetof(EfiFileProtocol, Close) == 12, "file protocol layout");
static_assert(offsetof(EfiFileProtocol, Read) == 20, "file protocol layout");
static_assert(offsetof(EfiFileProtocol, GetInfo) == 36, "file protocol layout");
static_assert(offsetof(EfiFileProtocol, Flush) == 44, "file protocol layout");
// 8 bytes of Revision plus 14 pointers of 4 bytes make 64, so the unused tail members count too.
static_assert(sizeof(EfiFileProtocol) == 64, "file protocol size");
#endif

// EFI_FILE_INFO: fixed part, then the NUL-terminated UTF-16 file name.
struct EfiFileInfo {
  // Bytes in this whole record, name included; the length of the file's contents is FileSize.
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EfiTime CreateTime;
  EfiTime LastAccessTime;
  EfiTime ModificationTime;
  uint64_t Attribute;
  // Declared with one element but runs on past the structure, so a copy made by sizeof would cut
  // off longer names.
  EfiChar16 FileName[1];
};
// These checks need no ARM guard, as the record holds no pointers.
static_assert(offsetof(EfiFileInfo, FileSize) == 8, "file info layout");
static_assert(offsetof(EfiFileInfo, CreateTime) == 24, "file info layout");
// Three 16-byte times starting at 24 end at 72.
static_assert(offsetof(EfiFileInfo, Attribute) == 72, "file info layout");
static_assert(offsetof(EfiFileInfo, FileName) == 80, "file info layout");

// Equals the offset of FileName, not sizeof, which also counts one character and padding. A
// 10-character name with its NUL adds 22 bytes, so that record needs 102.
constexpr uint32_t EFI_FILE_INFO_FIXED_SIZE = 80;

// ---------------------------------------------------------------------------
// Simple file system protocol
// ---------------------------------------------------------------------------
struct EfiSimpleFileSystemProtocol;
// The root comes back as an ordinary file handle, which the caller has to close like one from
// Open.
typedef EfiStatus (*EfiOpenVolume)(EfiSimpleFileSystemProtocol* self, EfiFileProtocol** root);

struct EfiSimpleFileSystemProtocol {
  uint64_t Revision;
  EfiOpenVolume OpenVolume;
};
#if defined(__arm__)
static_assert(offsetof(EfiSimpleFileSystemProtocol, OpenVolume) == 8, "simple file system layout");
#endif

// ---------------------------------------------------------------------------
// Device path from text protocol
// ---------------------------------------------------------------------------
typedef EfiDevicePathProtocol* (*EfiConvertTextToDeviceNode)(const EfiChar16* text);
// The returned path is allocated for the caller, who releases it with FreePool; a null result
// means the conversion failed.
typedef EfiDevicePathProtocol* (*EfiConvertTextToDevicePath)(const EfiChar16* text);

// There is no revision field, and the functions take no self pointer, unlike those of the other
// protocols here.
struct EfiDevicePathFromTextProtocol {
  EfiConvertTextToDeviceNode ConvertTextToDeviceNode;
  EfiConvertTextToDevicePath ConvertTextToDevicePath;
};
static_assert(sizeof(EfiDevicePathFromTextProtocol) == 2 * sizeof(void*), "device path from text layout");

// A file-path media node: header, then the NUL-terminated UTF-16 path name.
struct EfiFilePathDevicePath {
  EfiDevicePathProtocol Header;
  EfiChar16 PathName[1];
};
// The name follows the 4-byte header directly. The length kept in that header covers header and
// name together, so it must grow with the name.
static_assert(offsetof(EfiFilePathDevicePath, PathName) == 4, "file path node layout");

// ---------------------------------------------------------------------------
// Load file 2 protocol
// ---------------------------------------------------------------------------
struct EfiLoadFile2Protocol;
// With a null buffer the call reports the required size through buffer_size and answers
// EFI_BUFFER_TOO_SMALL; a second call then fetches the data.
typedef EfiStatus (*EfiLoadFile)(EfiLoadFile2Protocol* self, EfiDevicePathProtocol* file_path,
                                 EfiBoolean boot_policy, EfiUintn* buffer_size, void* buffer);

struct EfiLoadFile2Protocol {
  EfiLoadFile LoadFile;
};
static_assert(sizeof(EfiLoadFile2Protocol) == sizeof(void*), "load file 2 layout");

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------
// GUIDs have internal linkage: each user reaches its own copy relative to the PC.
constexpr EfiGuid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Passed to GetInfo as information_type to select EfiFileInfo; it does not name a protocol that
// can be located on a handle.
constexpr EfiGuid EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};
constexpr EfiGuid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
