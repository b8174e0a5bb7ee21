// Protocols and GUIDs of the graphics, seed and TPM steps: graphics output,
// random-number generator, TCG2 and confidential-computing measurement,
// laid out for 32-bit ARM on top of efi.h's base types.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// The GUIDs below have internal linkage (plain constexpr, not inline): an
// inline variable is a vague-linkage symbol that position-independent code
// reaches through a GOT entry, which the image has no relocations to fix.

// ---------------------------------------------------------------------------
// Graphics output
// ---------------------------------------------------------------------------
struct EfiPixelBitmask {
  // The masks count when PixelFormat selects the bit-mask layout (value 2); for the fixed formats
  // they carry no information. A mask of 0x00FF0000 means the channel is 8 bits wide and starts at
  // bit 16.
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(EfiPixelBitmask) == 16, "pixel bitmask size");

struct EfiGraphicsOutputModeInformation {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  // 0 and 1 are the 32-bit formats with red or blue in the lowest byte, 2 uses the masks below,
  // and 3 offers Blt alone with no linear framebuffer to write to. It is a plain integer, so
  // handle unknown values too.
  uint32_t PixelFormat;
  EfiPixelBitmask PixelInformation;
  // Row stride in pixels, which may exceed HorizontalResolution. With a width of 1366 and a stride
  // of 1376 at 4 bytes per pixel, pixel (10, 2) lies at (2 * 1376 + 10) * 4 = 11048. Using the
  // width instead would skew the picture.
  uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EfiGraphicsOutputModeInformation, PixelFormat) == 12, "GOP mode info layout");
static_assert(offsetof(EfiGraphicsOutputModeInformation, PixelsPerScanLine) == 32, "GOP mode info layout");
static_assert(sizeof(EfiGraphicsOutputModeInformation) == 36, "GOP mode info size");

// Valid mode numbers run from 0 to MaxMode - 1, and Mode is the current one. FrameBufferBase is
// 64-bit although pointers are not, so check that it fits before turning it into a pointer.
struct EfiGraphicsOutputProtocolMode {
  uint32_t MaxMode;
  uint32_t Mode;
  EfiGraphicsOutputModeInformation* Info;
  EfiUintn SizeOfInfo;
  EfiPhysicalAddress FrameBufferBase;
  EfiUintn FrameBufferSize;
};
#if defined(__arm__)
static_assert(offsetof(EfiGraphicsOutputProtocolMode, Info) == 8, "GOP mode layout");
static_assert(offsetof(EfiGraphicsOutputProtocolMode, FrameBufferBase) == 16, "GOP mode layout");
static_assert(offsetof(EfiGraphicsOutputProtocolMode, FrameBufferSize) == 24, "GOP mode layout");
// FrameBufferSize ends at byte 28, and the 8-byte alignment of FrameBufferBase pads the total to
// 32.
static_assert(sizeof(EfiGraphicsOutputProtocolMode) == 32, "GOP mode size");
#endif

struct EfiGraphicsOutputProtocol;
// The firmware allocates the info buffer, and the caller releases it with FreePool. By contrast,
// the Info pointer inside the protocol's Mode belongs to the firmware and must not be freed.
typedef EfiStatus (*EfiGraphicsOutputQueryMode)(EfiGraphicsOutputProtocol* self, uint32_t mode_number,
                                                EfiUintn* size_of_info,
                                                EfiGraphicsOutputModeInformation** info);
// A mode switch can change the framebuffer address, size and stride. Read the Mode structure again
// afterwards and drop values saved earlier.
typedef EfiStatus (*EfiGraphicsOutputSetMode)(EfiGraphicsOutputProtocol* self, uint32_t mode_number);
// Ten 32-bit arguments: the first four go in registers, the other six on the stack. delta is the
// byte length of a row in blt_buffer, and zero means that rows are exactly width pixels long.
typedef EfiStatus (*EfiGraphicsOutputBlt)(EfiGraphicsOutputProtocol* self, void* blt_buffer,
                                          uint32_t blt_operation, EfiUintn source_x, EfiUintn source_y,
                                          EfiUintn destination_x, EfiUintn destination_y, EfiUintn width,
                                          EfiUintn height, EfiUintn delta);

struct EfiGraphicsOutputProtocol {
  EfiGraphicsOutputQueryMode QueryMode;
  EfiGraphicsOutputSetMode SetMode;
  EfiGraphicsOutputBlt Blt;
  EfiGraphicsOutputProtocolMode* Mode;
};
#if defined(__arm__)
static_assert(sizeof(EfiGraphicsOutputProtocol) == 16, "GOP layout");
#endif

// Marks the handle of the console-out device.
constexpr EfiGuid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// ---------------------------------------------------------------------------
// Random-number generator
// ---------------------------------------------------------------------------
typedef EfiGuid EfiRngAlgorithm;

struct EfiRngProtocol;
// The list size is in bytes, both in and out. Each algorithm is a 16-byte GUID, so a result of 32
// means two entries.
typedef EfiStatus (*EfiRngGetInfo)(EfiRngProtocol* self, EfiUintn* algorithm_list_size,
                                   EfiRngAlgorithm* algorithm_list);
// A null algorithm asks for the firmware's default generator. value_length counts bytes, and value
// must not be used when the call returns an error.
typedef EfiStatus (*EfiRngGetRng)(EfiRngProtocol* self, const EfiRngAlgorithm* algorithm,
                                  EfiUintn value_length, uint8_t* value);

struct EfiRngProtocol {
  EfiRngGetInfo GetInfo;
  EfiRngGetRng GetRNG;
};
#if defined(__arm__)
static_assert(sizeof(EfiRngProtocol) == 8, "RNG protocol layout");
#endif

constexpr EfiGuid EFI_RNG_PROTOCOL_GUID = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
// Requests raw entropy and is optional for firmware, so a caller has to expect EFI_UNSUPPORTED and
// may then retry with a null algorithm.
constexpr EfiGuid EFI_RNG_ALGORITHM_RAW = {
    0xE43176D7, 0xB6E8, 0x4827, {0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61}};

// ---------------------------------------------------------------------------
// TCG2 and confidential-computing measurement
// ---------------------------------------------------------------------------
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
// The format fixes how log entries are parsed: format 1 has SHA-1 digests alone, while format 2
// entries carry one digest per hash algorithm and therefore vary in size.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EfiTcg2Protocol;
typedef EfiStatus (*EfiTcg2GetCapability)(EfiTcg2Protocol* self, void* capability);
// event_log_last_entry points at the start of the last event, not past it. The log length is the
// last entry minus the location, plus the size of that last event, which has to be parsed out.
typedef EfiStatus (*EfiTcg2GetEventLog)(EfiTcg2Protocol* self, uint32_t event_log_format,
                                        EfiPhysicalAddress* event_log_location,
                                        EfiPhysicalAddress* event_log_last_entry,
                                        EfiBoolean* event_log_truncated);
// On ARM self is in r0 and flags in r2 and r3. The address and the length then take 8-byte stack
// slots at 0 and 8, and event follows at 16.
typedef EfiStatus (*EfiTcg2HashLogExtendEvent)(EfiTcg2Protocol* self, uint64_t flags,
                                               EfiPhysicalAddress data_to_hash, uint64_t data_to_hash_len,
                                               void* event);
typedef EfiStatus (*EfiTcg2SubmitCommand)(EfiTcg2Protocol* self, uint32_t input_size, uint8_t* input,
                                          uint32_t output_size, uint8_t* output);
typedef EfiStatus (*EfiTcg2GetActivePcrBanks)(EfiTcg2Protocol* self, uint32_t* active_pcr_banks);
typedef EfiStatus (*EfiTcg2SetActivePcrBanks)(EfiTcg2Protocol* self, uint32_t active_pcr_banks);
typedef EfiStatus (*EfiTcg2GetResultOfSetActivePcrBanks)(EfiTcg2Protocol* self, uint32_t* operation_present,
                                                         uint32_t* response);

// The full function list is declared because position alone identifies a function.
// HashLogExtendEvent must stay the third pointer, at offset 8.
struct EfiTcg2Protocol {
  EfiTcg2GetCapability GetCapability;
  EfiTcg2GetEventLog GetEventLog;
  EfiTcg2HashLogExtendEvent HashLogExtendEvent;
  EfiTcg2SubmitCommand SubmitCommand;
  EfiTcg2GetActivePcrBanks GetActivePcrBanks;
  EfiTcg2SetActivePcrBanks SetActivePcrBanks;
  EfiTcg2GetResultOfSetActivePcrBanks GetResultOfSetActivePcrBanks;
};
#if defined(__arm__)
static_assert(offsetof(EfiTcg2Protocol, HashLogExtendEvent) == 8, "TCG2 layout");
#endif

struct EfiCcMeasurementProtocol;
typedef EfiStatus (*EfiCcGetCapability)(EfiCcMeasurementProtocol* self, void* capability);
typedef EfiStatus (*EfiCcGetEventLog)(EfiCcMeasurementProtocol* self, uint32_t event_log_format,
                                      EfiPhysicalAddress* event_log_location,
                                      EfiPhysicalAddress* event_log_last_entry,
                                      EfiBoolean* event_log_truncated);
typedef EfiStatus (*EfiCcHashLogExtendEvent)(EfiCcMeasurementProtocol* self, uint64_t flags,
                                             EfiPhysicalAddress data_to_hash, uint64_t data_to_hash_len,
                                             void* event);
// Translates a TPM register number into the measurement register of the confidential-computing
// platform. The two numberings differ, so the result is what belongs in the event, not the PCR
// number.
typedef EfiStatus (*EfiCcMapPcrToMrIndex)(EfiCcMeasurementProtocol* self, uint32_t pcr_index,
                                          uint32_t* mr_index);

// The first three slots have the same shape as in EfiTcg2Protocol, but the fourth does not: it is
// SubmitCommand there and MapPcrToMrIndex here. Do not cast one protocol to the other.
struct EfiCcMeasurementProtocol {
  EfiCcGetCapability GetCapability;
  EfiCcGetEventLog GetEventLog;
  EfiCcHashLogExtendEvent HashLogExtendEvent;
  EfiCcMapPcrToMrIndex MapPcrToMrIndex;
};
#if defined(__arm__)
static_assert(offsetof(EfiCcMeasurementProtocol, MapPcrToMrIndex) == 12, "CC measurement layout");
#endif

constexpr EfiGuid EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
// Names a configuration table and not a protocol, so it is searched for in the system table's
// ConfigurationTable array. The firmware adds events there that are logged after the first
// GetEventLog call, so fetch the main log first.
constexpr EfiGuid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
constexpr EfiGuid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751A3D, 0x72F4, 0x41A6, {0xA7, 0x94, 0xED, 0x5D, 0x0E, 0x67, 0xAE, 0x6B}};
constexpr EfiGuid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xDD4A4648, 0x2DE7, 0x4665, {0x96, 0x4D, 0x21, 0xD9, 0xEF, 0x5F, 0xB4, 0x46}};

// ---------------------------------------------------------------------------
// Records this loader leaves for the kernel
// ---------------------------------------------------------------------------
constexpr EfiGuid ORVEX_EFI_DISPLAY_INFO_GUID = {
    0x9F74BADB, 0xAC78, 0x4D52, {0x89, 0x4D, 0x1D, 0x15, 0xBB, 0xB4, 0x2C, 0xA7}};
// Like its neighbours, this identifies a record by value alone, so the loader and the kernel must
// agree on all 16 bytes.
constexpr EfiGuid ORVEX_EFI_RANDOM_SEED_GUID = {
    0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};
constexpr EfiGuid ORVEX_EFI_EVENT_LOG_GUID = {
    0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};
