// UEFI PCI I/O protocol, laid out for 32-bit ARM (UINTN and pointers 32
// bits, UINT64 arguments in even register pairs or 8-aligned stack slots).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// Declares the call table through which a driver or loader reaches one PCI device. A caller
// obtains the table by its GUID, then uses the Mem, Io or Pci pair, giving an access width, an
// offset and a count. The width is a power-of-two exponent, so value 2 means 1 << 2 = 4 bytes. The
// constants at the end serve configuration accesses: the class code is read to recognise a device
// and the command register to change its bus-master bit. Member order and sizes must match the
// firmware's table.
enum EfiPciIoWidth : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EfiPciIoProtocol;
typedef EfiStatus (*EfiPciIoPollIoMem)(EfiPciIoProtocol* self, uint32_t width, uint8_t bar_index, uint64_t offset,
                                       uint64_t mask, uint64_t value, uint64_t delay, uint64_t* result);
// count is in elements of the given width, not bytes: width EfiPciIoWidthUint16 with count 3 moves
// 6 bytes, and buffer must hold that many.
typedef EfiStatus (*EfiPciIoIoMem)(EfiPciIoProtocol* self, uint32_t width, uint8_t bar_index, uint64_t offset,
                                   EfiUintn count, void* buffer);
// Configuration space has no BAR index and takes a 32-bit offset, so this type cannot stand in for
// EfiPciIoIoMem.
typedef EfiStatus (*EfiPciIoConfig)(EfiPciIoProtocol* self, uint32_t width, uint32_t offset, EfiUintn count,
                                    void* buffer);
typedef EfiStatus (*EfiPciIoCopyMem)(EfiPciIoProtocol* self, uint32_t width, uint8_t dest_bar_index,
                                     uint64_t dest_offset, uint8_t src_bar_index, uint64_t src_offset,
                                     EfiUintn count);
// number_of_bytes is also an output: the firmware may map less than was asked for, so the caller
// must check it. The mapping token is what Unmap takes later.
typedef EfiStatus (*EfiPciIoMap)(EfiPciIoProtocol* self, uint32_t operation, void* host_address,
                                 EfiUintn* number_of_bytes, EfiPhysicalAddress* device_address, void** mapping);
typedef EfiStatus (*EfiPciIoUnmap)(EfiPciIoProtocol* self, void* mapping);
typedef EfiStatus (*EfiPciIoAllocateBuffer)(EfiPciIoProtocol* self, uint32_t type, uint32_t memory_type,
                                            EfiUintn pages, void** host_address, uint64_t attributes);
// Needs the same page count that was given to AllocateBuffer.
typedef EfiStatus (*EfiPciIoFreeBuffer)(EfiPciIoProtocol* self, EfiUintn pages, void* host_address);
typedef EfiStatus (*EfiPciIoFlush)(EfiPciIoProtocol* self);
typedef EfiStatus (*EfiPciIoGetLocation)(EfiPciIoProtocol* self, EfiUintn* segment, EfiUintn* bus,
                                         EfiUintn* device, EfiUintn* function);
typedef EfiStatus (*EfiPciIoAttributes)(EfiPciIoProtocol* self, uint32_t operation, uint64_t attributes,
                                        uint64_t* result);
typedef EfiStatus (*EfiPciIoGetBarAttributes)(EfiPciIoProtocol* self, uint8_t bar_index, uint64_t* supports,
                                              void** resources);
// attributes comes before bar_index here, the reverse of the argument order a reader might expect
// from GetBarAttributes.
typedef EfiStatus (*EfiPciIoSetBarAttributes)(EfiPciIoProtocol* self, uint64_t attributes, uint8_t bar_index,
                                              uint64_t* offset, uint64_t* length);

struct EfiPciIoAccess {
  EfiPciIoIoMem Read;
  EfiPciIoIoMem Write;
};

struct EfiPciIoConfigAccess {
  EfiPciIoConfig Read;
  EfiPciIoConfig Write;
};

// The three access pairs are embedded, not pointed to, so each takes 8 bytes: Mem starts at 8, Io
// at 16 and Pci at 24.
struct EfiPciIoProtocol {
  EfiPciIoPollIoMem PollMem;
  EfiPciIoPollIoMem PollIo;
  EfiPciIoAccess Mem;
  EfiPciIoAccess Io;
  EfiPciIoConfigAccess Pci;
  EfiPciIoCopyMem CopyMem;
  EfiPciIoMap Map;
  EfiPciIoUnmap Unmap;
  EfiPciIoAllocateBuffer AllocateBuffer;
  EfiPciIoFreeBuffer FreeBuffer;
  EfiPciIoFlush Flush;
  EfiPciIoGetLocation GetLocation;
  EfiPciIoAttributes Attributes;
  EfiPciIoGetBarAttributes GetBarAttributes;
  EfiPciIoSetBarAttributes SetBarAttributes;
  uint64_t RomSize;
  void* RomImage;
};
#if defined(__arm__)
static_assert(offsetof(EfiPciIoProtocol, Pci) == 24, "PCI I/O layout");
static_assert(offsetof(EfiPciIoProtocol, GetLocation) == 56, "PCI I/O layout");
static_assert(offsetof(EfiPciIoProtocol, RomSize) == 72, "PCI I/O layout");
// 18 function pointers fill 72 bytes, RomSize ends at 80 and RomImage at 84; the 8-byte alignment
// then pads the size to 88.
static_assert(sizeof(EfiPciIoProtocol) == 88, "PCI I/O size");
#endif

// GUIDs have internal linkage: each user reaches its own copy relative to the PC.
constexpr EfiGuid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// Configuration-space registers and values used by the bus-master shutdown.
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
// A 16-bit read here returns both bytes at once, ready to compare with the class values below:
// base class 0x03 with sub-class 0x00 reads as 0x0300.
constexpr uint32_t PCI_CLASS_CODE_OFFSET = 0x0A;  // sub-class low byte, base class high byte
// Bit 2 of the command register. Clearing it in 0x0007 leaves 0x0003, so the other enable bits
// survive a read-modify-write.
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_P2P = 0x0604;
