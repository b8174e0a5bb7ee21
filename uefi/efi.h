// UEFI type layer of the loader: base types, status codes, GUIDs, the system
// table, boot and runtime services and the protocols the loader uses, laid
// out for 32-bit ARM (AAPCS: UINTN and pointers are 32 bits, UINT64 fields
// are 8-byte aligned). Function pointers carry the exact parameter types, so
// 64-bit arguments take even register pairs or 8-aligned stack slots.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------
typedef uint32_t EfiStatus;  // UINTN on 32-bit ARM
// Fixed at 32 bits instead of following the pointer width. On a 64-bit host build the
// pointer-bearing tables still compile but take other offsets, which is why their exact-offset
// checks sit under __arm__.
typedef uint32_t EfiUintn;
typedef int32_t EfiIntn;
// Handles and events are both plain void*, so the compiler does not notice when one is passed in
// place of the other. Check the argument order by hand in calls that take several of them.
typedef void* EfiHandle;
typedef void* EfiEvent;
// Addresses stay 64-bit although pointers are 32-bit. Narrowing one to a pointer drops the upper
// half, so 0x100000000 would become 0. An output parameter of this type needs a real 8-byte
// variable, because casting the address of a 4-byte pointer would let the firmware overwrite what
// lies next to it.
typedef uint64_t EfiPhysicalAddress;
typedef uint64_t EfiVirtualAddress;
typedef uint32_t EfiTpl;
// One byte wide and deliberately an integer: a C++ bool may hold just 0 or 1, while reading any
// byte value through this type is well defined. Test it against zero.
typedef uint8_t EfiBoolean;
// Matches u"..." literals. L"..." literals have type wchar_t and do not convert to it.
typedef char16_t EfiChar16;

// The first three fields are native integers and the last is a byte string, so in little-endian
// memory 0x5B1B31A1 is stored as A1 31 1B 5B while data4 keeps its written order. The alignment is
// 4, which the 20-byte configuration table entry further down depends on.
struct EfiGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(EfiGuid) == 16, "EfiGuid size");

// Byte-wise equality of two GUIDs.
inline bool efi_guid_equal(const EfiGuid& a, const EfiGuid& b) {
  // Viewing an object through uint8_t pointers is permitted by the aliasing rules. The fields fill
  // all 16 bytes with no padding, so comparing bytes gives the same answer as comparing fields.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* q = reinterpret_cast<const uint8_t*>(&b);
  for (int i = 0; i < 16; i++) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Status codes (errors have the top bit set)
// ---------------------------------------------------------------------------
constexpr EfiStatus EFI_ERROR_BIT = 0x80000000u;
// Zero is the plain success value. Nonzero values without the top bit are warnings in UEFI, so
// comparing with EFI_SUCCESS is stricter than calling efi_error().
constexpr EfiStatus EFI_SUCCESS = 0;
constexpr EfiStatus EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EfiStatus EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EfiStatus EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EfiStatus EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Part of the size-query pattern: calls such as GetMemoryMap, LocateHandle and GetVariable return
// this and write the needed size back through their size pointer, so the caller can allocate and
// call again.
constexpr EfiStatus EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EfiStatus EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EfiStatus EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EfiStatus EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EfiStatus EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EfiStatus EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EfiStatus EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EfiStatus EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EfiStatus EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EfiStatus EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EfiStatus EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EfiStatus EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EfiStatus EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EfiStatus EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EfiStatus EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EfiStatus EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EfiStatus EFI_ABORTED = EFI_ERROR_BIT | 21;
// The numbering has gaps: 22, 23, 29 and 30 have no constant here. A table of status names
// therefore has to be keyed by value, not by position in this list.
constexpr EfiStatus EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr EfiStatus EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
constexpr EfiStatus EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr EfiStatus EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr EfiStatus EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
constexpr EfiStatus EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// Looks at the top bit alone. 0x8000000E (EFI_NOT_FOUND) gives true, while 0 and a warning such as
// 1 both give false, so a false result does not prove complete success.
inline bool efi_error(EfiStatus status) { return (status & EFI_ERROR_BIT) != 0; }

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
constexpr uint32_t EFI_PAGE_SIZE = 4096;

// The underlying type is pinned to 32 bits so the enum has the width the firmware ABI expects,
// even with compiler options that shrink enums. The values are ABI numbers and must not be
// reordered.
enum EfiMemoryType : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // Runtime code and data stay in use by the firmware after ExitBootServices, so they must not be
  // handed out as free memory. Loader and boot-services regions, by contrast, may be reclaimed
  // from then on.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // An upper bound and not a real type: the types defined here run from 0 to 15. A descriptor can
  // still carry a larger vendor value, so check the range before using a type as an array index.
  EfiMaxMemoryType = 16,
};

// The choice decides how AllocatePages reads the address passed in through its memory pointer:
// ignored for any pages, an upper limit for the maximum form, an exact start for the address form.
// With a limit of 0x0FFFFFFF the whole block ends at or below that address. In the last two cases
// the variable must be set before the call.
enum EfiAllocateType : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// In a memory map the cacheability bits tell what a region is able to support, not how it is
// mapped at the moment. Several can be set at once, so test them with a mask, not with equality.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
// RP, XP and RO are the access-protection bits that the memory attribute protocol works with. They
// are restrictions, so a set bit takes a right away: XP forbids execution and RO forbids writes.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Bit 63, hence the ull suffix. Storing an attribute mask in 32 bits would silently lose this
// flag, and with it the knowledge of which regions need a virtual address for
// SetVirtualAddressMap.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One memory-map entry. Firmware may use a larger stride (its descriptor
// size); always step by the size the firmware reports.
struct EfiMemoryDescriptor {
  // Kept as a plain integer instead of EfiMemoryType because the firmware may report values the
  // enum does not list.
  uint32_t Type;
  // Spells out the gap before the first 64-bit field, so PhysicalStart lands at offset 8 even
  // under an ABI that aligns uint64_t to 4 bytes.
  uint32_t Pad;
  EfiPhysicalAddress PhysicalStart;
  EfiVirtualAddress VirtualStart;
  // Counted in 4096-byte EFI pages whatever page size the CPU mapping uses. A region at 0x40000000
  // with 0x200 pages ends at 0x40000000 + 0x200 * 4096 = 0x40200000, exclusive. Keep the
  // multiplication in 64 bits, or large counts wrap.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
// These checks need no __arm__ guard, since the structure holds no pointers and its layout is the
// same on a 64-bit host.
static_assert(offsetof(EfiMemoryDescriptor, PhysicalStart) == 8, "desc layout");
static_assert(offsetof(EfiMemoryDescriptor, VirtualStart) == 16, "desc layout");
static_assert(offsetof(EfiMemoryDescriptor, NumberOfPages) == 24, "desc layout");
static_assert(offsetof(EfiMemoryDescriptor, Attribute) == 32, "desc layout");
// This is the size of the fields known here, not the array stride. If the firmware reports 48,
// entry 1 starts at byte 48, while indexing a descriptor pointer would read it at byte 40 and
// misinterpret each later entry.
static_assert(sizeof(EfiMemoryDescriptor) == 40, "desc size");

// ---------------------------------------------------------------------------
// Table header and device path
// ---------------------------------------------------------------------------
struct EfiTableHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  // The checksum covers HeaderSize bytes of the whole table, taken with this field set to zero.
  // Code that replaces a function pointer in a table has to recompute it, or a checksum check will
  // fail.
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EfiTableHeader) == 24, "table header size");

// The text in each note is the order of the bytes in memory. On a little-endian CPU the lowest
// byte comes first, so 0x49, 0x42, 0x49 read as "IBI".
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// Header of one variable-length node; its payload follows directly, and the next node follows
// that. A path is walked by adding each node's Length until the end node, so sizeof of this type
// is the minimum step and not the stride.
struct EfiDevicePathProtocol {
  uint8_t Type;
  uint8_t SubType;
  // Stored as two bytes because nodes are packed and may start at an odd address. The size is
  // Length[0] | Length[1] << 8, so {0x18, 0x00} is 24 bytes, 20 of them payload. A value below 4
  // is malformed, and zero would keep a walk on the same node forever.
  uint8_t Length[2];  // little-endian byte count of the node, header included
};
static_assert(sizeof(EfiDevicePathProtocol) == 4, "device path node header");

constexpr uint8_t EFI_DEVICE_PATH_TYPE_HARDWARE = 0x01;
constexpr uint8_t EFI_DEVICE_PATH_TYPE_MEDIA = 0x04;
// The path is finished when this type comes together with subtype 0xFF. The same type with another
// subtype can merely separate two instances of a multi-instance path, so check both bytes.
constexpr uint8_t EFI_DEVICE_PATH_TYPE_END = 0x7F;
// Subtypes have meaning only within their type: 0x03 here is a vendor node under the media type
// 0x04. Such a node carries a 16-byte GUID after its header, so it is at least 20 bytes long.
constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR = 0x03;
constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH = 0x04;
constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE = 0xFF;

// ---------------------------------------------------------------------------
// Simple text input and output
// ---------------------------------------------------------------------------
struct EfiInputKey {
  // Keys without a character, such as arrows and function keys, set this field and leave
  // UnicodeChar zero. Check both fields before treating a keystroke as text.
  uint16_t ScanCode;
  EfiChar16 UnicodeChar;
};
static_assert(sizeof(EfiInputKey) == 4, "input key size");

// Declared ahead of its definition because the function types take a pointer to the protocol,
// while the protocol itself is made of those function types. The other protocols below repeat this
// pattern.
struct EfiSimpleTextInputProtocol;
typedef EfiStatus (*EfiInputReset)(EfiSimpleTextInputProtocol* self, EfiBoolean extended_verification);
// Does not block: it returns EFI_NOT_READY when no key is queued. To wait, pass the protocol's
// WaitForKey event to WaitForEvent, together with a timer event if the wait must end.
typedef EfiStatus (*EfiInputReadKey)(EfiSimpleTextInputProtocol* self, EfiInputKey* key);

struct EfiSimpleTextInputProtocol {
  EfiInputReset Reset;
  EfiInputReadKey ReadKeyStroke;
  EfiEvent WaitForKey;
};
static_assert(sizeof(EfiSimpleTextInputProtocol) == 3 * sizeof(void*), "text input layout");

struct EfiSimpleTextOutputMode {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  EfiBoolean CursorVisible;
};
// Five 4-byte integers and one byte make 21, which the 4-byte alignment rounds up to 24.
static_assert(sizeof(EfiSimpleTextOutputMode) == 24, "text output mode size");

struct EfiSimpleTextOutputProtocol;
typedef EfiStatus (*EfiTextReset)(EfiSimpleTextOutputProtocol* self, EfiBoolean extended_verification);
// The text must end with a zero character, as no length is passed. A line break needs both
// carriage return and line feed, since a line feed alone moves down without returning to the first
// column. The const lets u"..." literals be passed without a cast.
typedef EfiStatus (*EfiTextString)(EfiSimpleTextOutputProtocol* self, const EfiChar16* text);
typedef EfiStatus (*EfiTextTestString)(EfiSimpleTextOutputProtocol* self, const EfiChar16* text);
typedef EfiStatus (*EfiTextQueryMode)(EfiSimpleTextOutputProtocol* self, EfiUintn mode, EfiUintn* columns,
                                      EfiUintn* rows);
typedef EfiStatus (*EfiTextSetMode)(EfiSimpleTextOutputProtocol* self, EfiUintn mode);
typedef EfiStatus (*EfiTextSetAttribute)(EfiSimpleTextOutputProtocol* self, EfiUintn attribute);
typedef EfiStatus (*EfiTextClearScreen)(EfiSimpleTextOutputProtocol* self);
typedef EfiStatus (*EfiTextSetCursorPosition)(EfiSimpleTextOutputProtocol* self, EfiUintn column, EfiUintn row);
typedef EfiStatus (*EfiTextEnableCursor)(EfiSimpleTextOutputProtocol* self, EfiBoolean visible);

struct EfiSimpleTextOutputProtocol {
  EfiTextReset Reset;
  EfiTextString OutputString;
  EfiTextTestString TestString;
  EfiTextQueryMode QueryMode;
  EfiTextSetMode SetMode;
  EfiTextSetAttribute SetAttribute;
  EfiTextClearScreen ClearScreen;
  EfiTextSetCursorPosition SetCursorPosition;
  EfiTextEnableCursor EnableCursor;
  // Points at state the firmware owns and updates. Read it for the current mode and cursor, but
  // make changes through the functions above, because writing here would not move the real cursor.
  EfiSimpleTextOutputMode* Mode;
};
// Expressed in pointer widths, so it holds on 32-bit and 64-bit builds alike: every member of this
// protocol is a pointer.
static_assert(offsetof(EfiSimpleTextOutputProtocol, OutputString) == 1 * sizeof(void*), "text output layout");
static_assert(sizeof(EfiSimpleTextOutputProtocol) == 10 * sizeof(void*), "text output layout");

// ---------------------------------------------------------------------------
// Time and capsules (runtime services)
// ---------------------------------------------------------------------------
struct EfiTime {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  // Signed offset from UTC in minutes, with 2047 meaning that no zone is given. Test for that
  // value before doing arithmetic with it.
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EfiTime) == 16, "time size");

struct EfiTimeCapabilities {
  uint32_t Resolution;
  uint32_t Accuracy;
  EfiBoolean SetsToZero;
};

struct EfiCapsuleHeader {
  EfiGuid CapsuleGuid;
  // The payload begins this many bytes from the start of the capsule. It may exceed the 28 bytes
  // declared here, so do not use sizeof to find the payload.
  uint32_t HeaderSize;
  uint32_t Flags;
  uint32_t CapsuleImageSize;
};
static_assert(sizeof(EfiCapsuleHeader) == 28, "capsule header size");

enum EfiResetType : uint32_t {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

// The flags are combined. Runtime access also requires boot-service access, so a persistent
// variable that the running system can read uses 0x1 | 0x2 | 0x4 = 0x7.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------
typedef EfiStatus (*EfiGetTime)(EfiTime* time, EfiTimeCapabilities* capabilities);
typedef EfiStatus (*EfiSetTime)(EfiTime* time);
typedef EfiStatus (*EfiGetWakeupTime)(EfiBoolean* enabled, EfiBoolean* pending, EfiTime* time);
typedef EfiStatus (*EfiSetWakeupTime)(EfiBoolean enable, EfiTime* time);
// Called after ExitBootServices and accepted once per boot. descriptor_size must be the stride
// with which virtual_map was built, normally the one reported by GetMemoryMap, because the
// firmware steps through the array by it.
typedef EfiStatus (*EfiSetVirtualAddressMap)(EfiUintn memory_map_size, EfiUintn descriptor_size,
                                             uint32_t descriptor_version, EfiMemoryDescriptor* virtual_map);
typedef EfiStatus (*EfiConvertPointer)(EfiUintn debug_disposition, void** address);
// data_size is read and written: capacity in bytes on entry, actual size on return. The data is
// raw bytes, so a string value is not guaranteed to have a terminator.
typedef EfiStatus (*EfiGetVariable)(const EfiChar16* name, const EfiGuid* vendor, uint32_t* attributes,
                                    EfiUintn* data_size, void* data);
// An iterator whose state is the caller's buffers. Start with an empty name, then pass back the
// name and vendor from the previous call unchanged; EFI_NOT_FOUND marks the end.
typedef EfiStatus (*EfiGetNextVariableName)(EfiUintn* name_size, EfiChar16* name, EfiGuid* vendor);
// A data_size of zero deletes the variable, unless the append attribute is given, so an accidental
// empty write is destructive.
typedef EfiStatus (*EfiSetVariable)(const EfiChar16* name, const EfiGuid* vendor, uint32_t attributes,
                                    EfiUintn data_size, const void* data);
typedef EfiStatus (*EfiGetNextHighMonoCount)(uint32_t* high_count);
typedef void (*EfiResetSystem)(uint32_t reset_type, EfiStatus reset_status, EfiUintn data_size, void* data);
typedef EfiStatus (*EfiUpdateCapsule)(EfiCapsuleHeader** capsules, EfiUintn count,
                                      EfiPhysicalAddress scatter_gather_list);
typedef EfiStatus (*EfiQueryCapsuleCapabilities)(EfiCapsuleHeader** capsules, EfiUintn count,
                                                 uint64_t* maximum_capsule_size, uint32_t* reset_type);
typedef EfiStatus (*EfiQueryVariableInfo)(uint32_t attributes, uint64_t* maximum_storage_size,
                                          uint64_t* remaining_storage_size, uint64_t* maximum_variable_size);

// Member order is the firmware ABI, and a service is found purely by its offset. After the 24-byte
// header, slot n sits at 24 + 4n on ARM: SetVirtualAddressMap is slot 4, giving 40, and the
// fourteen pointers end at 80.
struct EfiRuntimeServices {
  EfiTableHeader Hdr;
  EfiGetTime GetTime;
  EfiSetTime SetTime;
  EfiGetWakeupTime GetWakeupTime;
  EfiSetWakeupTime SetWakeupTime;
  EfiSetVirtualAddressMap SetVirtualAddressMap;
  EfiConvertPointer ConvertPointer;
  EfiGetVariable GetVariable;
  EfiGetNextVariableName GetNextVariableName;
  EfiSetVariable SetVariable;
  EfiGetNextHighMonoCount GetNextHighMonotonicCount;
  EfiResetSystem ResetSystem;
  EfiUpdateCapsule UpdateCapsule;
  EfiQueryCapsuleCapabilities QueryCapsuleCapabilities;
  EfiQueryVariableInfo QueryVariableInfo;
};
#if defined(__arm__)
static_assert(offsetof(EfiRuntimeServices, SetVirtualAddressMap) == 40, "runtime services layout");
static_assert(offsetof(EfiRuntimeServices, GetVariable) == 48, "runtime services layout");
static_assert(offsetof(EfiRuntimeServices, SetVariable) == 56, "runtime services layout");
static_assert(sizeof(EfiRuntimeServices) == 80, "runtime services size");
#endif

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------
enum EfiLocateSearchType : uint32_t {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EfiTimerDelay : uint32_t {
  TimerCancel = 0,
  // Trigger times count units of 100 ns, so one second is 10000000. The periodic form rearms
  // itself, while the relative form fires once.
  TimerPeriodic = 1,
  TimerRelative = 2,
};

enum EfiInterfaceType : uint32_t {
  EFI_NATIVE_INTERFACE = 0,
};

// These are combinable type bits. An event that is just polled or waited on as a timeout can use
// EVT_TIMER alone, with no notify function. The wait and signal notify bits exclude each other.
constexpr uint32_t EVT_TIMER = 0x80000000u;
constexpr uint32_t EVT_RUNTIME = 0x40000000u;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;

// A higher level holds back notifications at lower or equal levels. WaitForEvent works at
// TPL_APPLICATION alone, and many services reject high levels, so keep raised sections short and
// restore the earlier level on each exit path.
constexpr EfiTpl TPL_APPLICATION = 4;
constexpr EfiTpl TPL_CALLBACK = 8;
constexpr EfiTpl TPL_NOTIFY = 16;
constexpr EfiTpl TPL_HIGH_LEVEL = 31;

constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct EfiOpenProtocolInformationEntry {
  EfiHandle AgentHandle;
  EfiHandle ControllerHandle;
  uint32_t Attributes;
  uint32_t OpenCount;
};

typedef void (*EfiEventNotify)(EfiEvent event, void* context);

typedef EfiTpl (*EfiRaiseTpl)(EfiTpl new_tpl);
typedef void (*EfiRestoreTpl)(EfiTpl old_tpl);
// Both enums are passed as uint32_t. The size is in 4096-byte pages, rounded up by the caller:
// 10000 bytes need 3 pages. The memory argument is input as well as output, depending on the
// allocation type.
typedef EfiStatus (*EfiAllocatePages)(uint32_t type, uint32_t memory_type, EfiUintn pages,
                                      EfiPhysicalAddress* memory);
// The 64-bit address fills r0 and r1, which leaves pages in r2. Declaring the address as a 32-bit
// type would shift pages into the wrong register.
typedef EfiStatus (*EfiFreePages)(EfiPhysicalAddress memory, EfiUintn pages);
// memory_map_size is capacity in and size out, in bytes. Allocating the buffer can itself add map
// entries, so reserve room for a few more than the first call reported. The returned key
// identifies this exact map, and a later allocation or free can make it stale.
typedef EfiStatus (*EfiGetMemoryMap)(EfiUintn* memory_map_size, EfiMemoryDescriptor* memory_map, EfiUintn* map_key,
                                     EfiUintn* descriptor_size, uint32_t* descriptor_version);
typedef EfiStatus (*EfiAllocatePool)(uint32_t pool_type, EfiUintn size, void** buffer);
typedef EfiStatus (*EfiFreePool)(void* buffer);
typedef EfiStatus (*EfiCreateEvent)(uint32_t type, EfiTpl notify_tpl, EfiEventNotify notify_function,
                                    void* notify_context, EfiEvent* event);
typedef EfiStatus (*EfiSetTimer)(EfiEvent event, uint32_t type, uint64_t trigger_time);
typedef EfiStatus (*EfiWaitForEvent)(EfiUintn number_of_events, EfiEvent* events, EfiUintn* index);
typedef EfiStatus (*EfiSignalEvent)(EfiEvent event);
typedef EfiStatus (*EfiCloseEvent)(EfiEvent event);
typedef EfiStatus (*EfiCheckEvent)(EfiEvent event);
typedef EfiStatus (*EfiInstallProtocolInterface)(EfiHandle* handle, const EfiGuid* protocol, uint32_t interface_type,
                                                 void* interface);
typedef EfiStatus (*EfiReinstallProtocolInterface)(EfiHandle handle, const EfiGuid* protocol, void* old_interface,
                                                   void* new_interface);
typedef EfiStatus (*EfiUninstallProtocolInterface)(EfiHandle handle, const EfiGuid* protocol, void* interface);
typedef EfiStatus (*EfiHandleProtocol)(EfiHandle handle, const EfiGuid* protocol, void** interface);
typedef EfiStatus (*EfiRegisterProtocolNotify)(const EfiGuid* protocol, EfiEvent event, void** registration);
// buffer_size is in bytes, not handles: three handles on ARM are 12. LocateHandleBuffer below
// differs on both points, as it returns a count and allocates the array itself, which the caller
// releases with FreePool.
typedef EfiStatus (*EfiLocateHandle)(uint32_t search_type, const EfiGuid* protocol, void* search_key,
                                     EfiUintn* buffer_size, EfiHandle* buffer);
// Moves the caller's device_path pointer forward to the part that did not match. Pass a copy if
// the start of the path is needed afterwards, for instance to free it.
typedef EfiStatus (*EfiLocateDevicePath)(const EfiGuid* protocol, EfiDevicePathProtocol** device_path,
                                         EfiHandle* device);
// The firmware keeps the table pointer and does not copy the contents, so the memory must outlive
// the loader if the kernel is to read it. Reusing a GUID replaces its entry, and a null table
// removes it.
typedef EfiStatus (*EfiInstallConfigurationTable)(const EfiGuid* guid, void* table);
typedef EfiStatus (*EfiImageLoad)(EfiBoolean boot_policy, EfiHandle parent_image_handle,
                                  EfiDevicePathProtocol* device_path, void* source_buffer, EfiUintn source_size,
                                  EfiHandle* image_handle);
typedef EfiStatus (*EfiImageStart)(EfiHandle image_handle, EfiUintn* exit_data_size, EfiChar16** exit_data);
typedef EfiStatus (*EfiExit)(EfiHandle image_handle, EfiStatus exit_status, EfiUintn exit_data_size,
                             EfiChar16* exit_data);
typedef EfiStatus (*EfiImageUnload)(EfiHandle image_handle);
// Succeeds when map_key matches the current memory map. If it is stale the call fails with
// EFI_INVALID_PARAMETER, and the caller must fetch the map again and retry without allocating in
// between. Once it succeeds, boot services and the console can no longer be called.
typedef EfiStatus (*EfiExitBootServices)(EfiHandle image_handle, EfiUintn map_key);
typedef EfiStatus (*EfiGetNextMonotonicCount)(uint64_t* count);
typedef EfiStatus (*EfiStall)(EfiUintn microseconds);
// Shows the register-pair rule: timeout goes in r0, the 64-bit watchdog_code needs an even pair
// and takes r2 and r3, r1 is skipped, and data_size moves to the stack. A timeout of zero turns
// the watchdog off.
typedef EfiStatus (*EfiSetWatchdogTimer)(EfiUintn timeout, uint64_t watchdog_code, EfiUintn data_size,
                                         EfiChar16* watchdog_data);
typedef EfiStatus (*EfiConnectController)(EfiHandle controller_handle, EfiHandle* driver_image_handle,
                                          EfiDevicePathProtocol* remaining_device_path, EfiBoolean recursive);
typedef EfiStatus (*EfiDisconnectController)(EfiHandle controller_handle, EfiHandle driver_image_handle,
                                             EfiHandle child_handle);
typedef EfiStatus (*EfiOpenProtocol)(EfiHandle handle, const EfiGuid* protocol, void** interface,
                                     EfiHandle agent_handle, EfiHandle controller_handle, uint32_t attributes);
typedef EfiStatus (*EfiCloseProtocol)(EfiHandle handle, const EfiGuid* protocol, EfiHandle agent_handle,
                                      EfiHandle controller_handle);
typedef EfiStatus (*EfiOpenProtocolInformation)(EfiHandle handle, const EfiGuid* protocol,
                                                EfiOpenProtocolInformationEntry** entry_buffer,
                                                EfiUintn* entry_count);
typedef EfiStatus (*EfiProtocolsPerHandle)(EfiHandle handle, EfiGuid*** protocol_buffer,
                                           EfiUintn* protocol_buffer_count);
typedef EfiStatus (*EfiLocateHandleBuffer)(uint32_t search_type, const EfiGuid* protocol, void* search_key,
                                           EfiUintn* no_handles, EfiHandle** buffer);
typedef EfiStatus (*EfiLocateProtocol)(const EfiGuid* protocol, void* registration, void** interface);
// The variable part is a list of GUID pointer and interface pointer pairs, closed by a null
// pointer. The compiler cannot check it, so a missing terminator makes the firmware read stray
// stack data. The handle is passed by address here, since a null one is replaced by a new handle,
// but by value in the uninstall call.
typedef EfiStatus (*EfiInstallMultipleProtocolInterfaces)(EfiHandle* handle, ...);
typedef EfiStatus (*EfiUninstallMultipleProtocolInterfaces)(EfiHandle handle, ...);
typedef EfiStatus (*EfiCalculateCrc32)(const void* data, EfiUintn data_size, uint32_t* crc32);
typedef void (*EfiCopyMem)(void* destination, const void* source, EfiUintn length);
// The size comes before the fill value, the reverse of memset. Swapped arguments still compile,
// because both are integers.
typedef void (*EfiSetMem)(void* buffer, EfiUintn size, uint8_t value);
typedef EfiStatus (*EfiCreateEventEx)(uint32_t type, EfiTpl notify_tpl, EfiEventNotify notify_function,
                                      const void* notify_context, const EfiGuid* event_group, EfiEvent* event);

struct EfiBootServices {
  EfiTableHeader Hdr;
  EfiRaiseTpl RaiseTPL;
  EfiRestoreTpl RestoreTPL;
  EfiAllocatePages AllocatePages;
  EfiFreePages FreePages;
  EfiGetMemoryMap GetMemoryMap;
  EfiAllocatePool AllocatePool;
  EfiFreePool FreePool;
  EfiCreateEvent CreateEvent;
  EfiSetTimer SetTimer;
  EfiWaitForEvent WaitForEvent;
  EfiSignalEvent SignalEvent;
  EfiCloseEvent CloseEvent;
  EfiCheckEvent CheckEvent;
  EfiInstallProtocolInterface InstallProtocolInterface;
  EfiReinstallProtocolInterface ReinstallProtocolInterface;
  EfiUninstallProtocolInterface UninstallProtocolInterface;
  EfiHandleProtocol HandleProtocol;
  // Holds a slot at offset 92 that has no service. Removing it would move RegisterProtocolNotify
  // and each later member down by 4, and calls would reach the wrong functions.
  void* Reserved;
  EfiRegisterProtocolNotify RegisterProtocolNotify;
  EfiLocateHandle LocateHandle;
  EfiLocateDevicePath LocateDevicePath;
  EfiInstallConfigurationTable InstallConfigurationTable;
  EfiImageLoad LoadImage;
  EfiImageStart StartImage;
  EfiExit Exit;
  EfiImageUnload UnloadImage;
  EfiExitBootServices ExitBootServices;
  EfiGetNextMonotonicCount GetNextMonotonicCount;
  EfiStall Stall;
  EfiSetWatchdogTimer SetWatchdogTimer;
  EfiConnectController ConnectController;
  EfiDisconnectController DisconnectController;
  EfiOpenProtocol OpenProtocol;
  EfiCloseProtocol CloseProtocol;
  EfiOpenProtocolInformation OpenProtocolInformation;
  EfiProtocolsPerHandle ProtocolsPerHandle;
  EfiLocateHandleBuffer LocateHandleBuffer;
  EfiLocateProtocol LocateProtocol;
  EfiInstallMultipleProtocolInterfaces InstallMultipleProtocolInterfaces;
  EfiUninstallMultipleProtocolInterfaces UninstallMultipleProtocolInterfaces;
  EfiCalculateCrc32 CalculateCrc32;
  EfiCopyMem CopyMem;
  EfiSetMem SetMem;
  EfiCreateEventEx CreateEventEx;
};
#if defined(__arm__)
// Offsets are pinned at points along the table, so a missing, extra or swapped-width member stops
// the build instead of calling a wrong service at run time. The end value is 24 bytes of header
// plus 44 pointers, which is 200.
static_assert(offsetof(EfiBootServices, AllocatePages) == 32, "boot services layout");
static_assert(offsetof(EfiBootServices, GetMemoryMap) == 40, "boot services layout");
static_assert(offsetof(EfiBootServices, AllocatePool) == 44, "boot services layout");
static_assert(offsetof(EfiBootServices, HandleProtocol) == 88, "boot services layout");
static_assert(offsetof(EfiBootServices, LocateHandle) == 100, "boot services layout");
static_assert(offsetof(EfiBootServices, InstallConfigurationTable) == 108, "boot services layout");
static_assert(offsetof(EfiBootServices, ExitBootServices) == 128, "boot services layout");
static_assert(offsetof(EfiBootServices, Stall) == 136, "boot services layout");
static_assert(offsetof(EfiBootServices, DisconnectController) == 148, "boot services layout");
static_assert(offsetof(EfiBootServices, OpenProtocol) == 152, "boot services layout");
static_assert(offsetof(EfiBootServices, LocateHandleBuffer) == 168, "boot services layout");
static_assert(offsetof(EfiBootServices, LocateProtocol) == 172, "boot services layout");
static_assert(offsetof(EfiBootServices, CreateEventEx) == 196, "boot services layout");
static_assert(sizeof(EfiBootServices) == 200, "boot services size");
#endif

// ---------------------------------------------------------------------------
// System table and configuration tables
// ---------------------------------------------------------------------------
struct EfiConfigurationTable {
  // Entries are found by comparing this field with efi_guid_equal() across NumberOfTableEntries
  // entries. The order of the array carries no meaning.
  EfiGuid VendorGuid;
  void* VendorTable;
};
#if defined(__arm__)
static_assert(sizeof(EfiConfigurationTable) == 20, "configuration table entry size");
#endif

// After ExitBootServices the console fields and BootServices must not be used any more, while
// RuntimeServices and the configuration tables remain.
struct EfiSystemTable {
  EfiTableHeader Hdr;
  EfiChar16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EfiHandle ConsoleInHandle;
  EfiSimpleTextInputProtocol* ConIn;
  EfiHandle ConsoleOutHandle;
  EfiSimpleTextOutputProtocol* ConOut;
  EfiHandle StandardErrorHandle;
  EfiSimpleTextOutputProtocol* StdErr;
  EfiRuntimeServices* RuntimeServices;
  EfiBootServices* BootServices;
  // Read the count and the array pointer afresh for each search, as InstallConfigurationTable may
  // change both.
  EfiUintn NumberOfTableEntries;
  EfiConfigurationTable* ConfigurationTable;
};
#if defined(__arm__)
static_assert(offsetof(EfiSystemTable, ConIn) == 36, "system table layout");
static_assert(offsetof(EfiSystemTable, ConOut) == 44, "system table layout");
static_assert(offsetof(EfiSystemTable, RuntimeServices) == 56, "system table layout");
static_assert(offsetof(EfiSystemTable, BootServices) == 60, "system table layout");
static_assert(offsetof(EfiSystemTable, NumberOfTableEntries) == 64, "system table layout");
static_assert(offsetof(EfiSystemTable, ConfigurationTable) == 68, "system table layout");
static_assert(sizeof(EfiSystemTable) == 72, "system table size");
#endif

// The runtime-properties configuration table.
struct EfiRtPropertiesTable {
  uint16_t Version;
  uint16_t Length;
  // One bit per service that still works after ExitBootServices. If firmware does not publish this
  // table, the usual reading is that all services are available, which is the mask
  // EFI_RT_SUPPORTED_ALL.
  uint32_t RuntimeServicesSupported;
};
static_assert(sizeof(EfiRtPropertiesTable) == 8, "rt properties size");

constexpr uint32_t EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr uint32_t EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr uint32_t EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr uint32_t EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr uint32_t EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr uint32_t EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
// Bit positions do not follow the member order of EfiRuntimeServices: SetVirtualAddressMap is slot
// 4 there but bit 7 here. Use these constants and do not derive a bit from a slot number.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr uint32_t EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr uint32_t EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr uint32_t EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
// The fourteen bits above together: 2^14 - 1 = 0x3FFF.
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3FFF;

// ---------------------------------------------------------------------------
// Loaded image protocol
// ---------------------------------------------------------------------------
typedef EfiStatus (*EfiImageUnloadFn)(EfiHandle image_handle);

struct EfiLoadedImageProtocol {
  uint32_t Revision;
  EfiHandle ParentHandle;
  EfiSystemTable* SystemTable;
  EfiHandle DeviceHandle;
  EfiDevicePathProtocol* FilePath;
  void* Reserved;
  // Size of LoadOptions in bytes, not characters. Bound the parsing by this value, as a terminator
  // is not guaranteed; 20 bytes hold at most 10 UTF-16 units.
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Needs 8-byte alignment, so on ARM four padding bytes follow ImageBase (offset 32) and this
  // field starts at 40. The same alignment rounds the total from 60 up to 64.
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  EfiImageUnloadFn Unload;
};
#if defined(__arm__)
static_assert(offsetof(EfiLoadedImageProtocol, LoadOptionsSize) == 24, "loaded image layout");
static_assert(offsetof(EfiLoadedImageProtocol, LoadOptions) == 28, "loaded image layout");
static_assert(offsetof(EfiLoadedImageProtocol, ImageBase) == 32, "loaded image layout");
static_assert(offsetof(EfiLoadedImageProtocol, ImageSize) == 40, "loaded image layout");
static_assert(offsetof(EfiLoadedImageProtocol, Unload) == 56, "loaded image layout");
static_assert(sizeof(EfiLoadedImageProtocol) == 64, "loaded image size");
#endif

// ---------------------------------------------------------------------------
// Memory attribute protocol (image protection only)
// ---------------------------------------------------------------------------
struct EfiMemoryAttributeProtocol;
typedef EfiStatus (*EfiGetMemoryAttributes)(EfiMemoryAttributeProtocol* self, EfiPhysicalAddress base,
                                            uint64_t length, uint64_t* attributes);
// On ARM self is in r0, base in r2 and r3, length at the stack top and attributes 8 bytes above
// it. In the get call that last slot holds a 32-bit pointer instead of a 64-bit value.
typedef EfiStatus (*EfiSetMemoryAttributes)(EfiMemoryAttributeProtocol* self, EfiPhysicalAddress base,
                                            uint64_t length, uint64_t attributes);
typedef EfiStatus (*EfiClearMemoryAttributes)(EfiMemoryAttributeProtocol* self, EfiPhysicalAddress base,
                                              uint64_t length, uint64_t attributes);

// Set adds restrictions and Clear removes them; neither replaces the whole mask. Making written
// code executable thus takes two calls, setting RO and then clearing XP, an order that avoids a
// moment when the range is both writable and executable. Base and length must be multiples of the
// 4096-byte page.
struct EfiMemoryAttributeProtocol {
  EfiGetMemoryAttributes GetMemoryAttributes;
  EfiSetMemoryAttributes SetMemoryAttributes;
  EfiClearMemoryAttributes ClearMemoryAttributes;
};

// ---------------------------------------------------------------------------
// GUIDs: standard protocols and tables
// ---------------------------------------------------------------------------
constexpr EfiGuid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// A namespace-scope constexpr has internal linkage, so each source file gets its own copy at its
// own address. Compare GUIDs by content with efi_guid_equal(), not by pointer.
constexpr EfiGuid EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
constexpr EfiGuid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Differs from the text input GUID in the last digit of data1 alone (C2 against C1), so a mistyped
// digit selects another protocol and not an obviously invalid one.
constexpr EfiGuid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EfiGuid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr EfiGuid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xF4560CF6, 0x40EC, 0x4B4A, {0xA1, 0x92, 0xBF, 0x1D, 0x57, 0xD0, 0xB1, 0x89}};
constexpr EfiGuid EFI_GLOBAL_VARIABLE_GUID = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EfiGuid EFI_RT_PROPERTIES_TABLE_GUID = {
    0xEB66918A, 0x7EEF, 0x402A, {0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9}};
constexpr EfiGuid EFI_DTB_TABLE_GUID = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

// GUIDs of the records this loader leaves for the kernel (the core's share;
// the other records define theirs beside their code).
constexpr EfiGuid ORVEX_EFI_MEMRESERVE_GUID = {
    0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};
// These values are a contract with the reader on the kernel side. Changing a digit on one side
// breaks no build; the lookup simply stops finding the record.
constexpr EfiGuid ORVEX_EFI_FINAL_MEMORY_MAP_GUID = {
    0x800F683F, 0xD08B, 0x423A, {0xA2, 0x93, 0x96, 0x5C, 0x3C, 0x6F, 0xE2, 0xB4}};
constexpr EfiGuid ORVEX_EFI_CPU_STATE_GUID = {
    0xEF79E4AA, 0x3C3D, 0x4989, {0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2}};

// ---------------------------------------------------------------------------
// The firmware's system table, kept by the entry (every firmware call goes
// through it).
// ---------------------------------------------------------------------------
extern EfiSystemTable* system_table;

// Loads the pointer from system_table on each call and has no null check, so the entry must store
// system_table before anything uses this. Do not call it once ExitBootServices has succeeded.
inline EfiBootServices* boot_services() { return system_table->BootServices; }
// Has the same precondition on system_table, but the services stay callable after
// ExitBootServices. If SetVirtualAddressMap is used, the pointers held here must be treated
// according to the new mapping.
inline EfiRuntimeServices* runtime_services() { return system_table->RuntimeServices; }
