// Fake file access for loader tests: volumes with a simple file system,
// the device-path-from-text protocol and a load-file-2 initrd service.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/efi_file.h"

// One file of a fake volume, named by its path with '\' separators as the
// loader opens it ("EFI\\a.img"). The root directory is the empty name.
struct FakeFileSetup {
  std::u16string path;
  std::vector<uint8_t> data;
  bool directory = false;
  bool size_overridden = false;
  uint64_t reported_size = 0;  // FileSize that GetInfo reports when size_overridden
  uint32_t max_read = 0;       // most bytes one Read delivers (0: as many as asked)
  bool read_reports_zero = false;  // Read succeeds but reports 0 bytes
  bool read_reports_more = false;  // Read reports one byte more than asked
};

// Resets the file fakes (call after fake_reset()).
void fake_files_reset();

// Installs a simple file system with these files on handle (null: a new
// handle) and, when with_device_path, a device path of its own (a vendor
// hardware node numbered by volume, then the end node). Returns the handle.
EfiHandle fake_add_volume(EfiHandle handle, const std::vector<FakeFileSetup>& files, bool with_device_path = true);
// The device path bytes of a volume added with a device path (end node included).
std::vector<uint8_t> fake_volume_device_path(EfiHandle volume);

// Installs EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL. ConvertTextToDevicePath: text
// "VOLn:rest" gives volume n's device path (1-based, in order of
// fake_add_volume) followed by a file-path node holding "rest"; text with a
// mapping from fake_map_text_to_path gives those bytes; any other text a
// single file-path node holding the text. The path is pool memory from the
// fake's AllocatePool, which the caller frees.
void fake_install_text_to_path();
void fake_map_text_to_path(const std::u16string& text, const std::vector<uint8_t>& path);
// Texts handed to ConvertTextToDevicePath, in order.
const std::vector<std::u16string>& fake_text_to_path_requests();

// A file-path node holding text (with its 0), as device-path bytes.
std::vector<uint8_t> file_path_node(const std::u16string& text);
std::vector<uint8_t> end_node();

// What the loader did with the fake volumes.
struct FakeFileActivity {
  std::vector<std::u16string> opened;  // names given to Open, in order (also failed ones)
  int open_volumes = 0;                // successful OpenVolume calls
  int open_handles = 0;                // roots and files opened and not yet closed
  int bad_closes = 0;                  // Close of a handle not open
  std::vector<EfiHandle> volumes_opened;  // volume of each successful OpenVolume
};
const FakeFileActivity& fake_file_activity();

// A load-file-2 service offering an initrd on the initrd media device path.
struct FakeLoadFile2Setup {
  std::vector<uint8_t> data;
  EfiStatus probe_status = EFI_BUFFER_TOO_SMALL;  // answer to the size probe
  bool probe_size_overridden = false;
  uint32_t probe_size = 0;       // size the probe reports when overridden
  EfiStatus load_status = EFI_SUCCESS;  // answer to the call with a buffer
  bool load_size_overridden = false;
  uint32_t load_size = 0;        // size the second call reports when overridden (data copied up to the buffer)
};
// Installs the service on a new handle with the initrd media device path
// (or with `path` when given); returns the handle.
EfiHandle fake_install_load_file2(const FakeLoadFile2Setup& setup, const std::vector<uint8_t>* path = nullptr);
// The initrd media device path, built byte by byte.
std::vector<uint8_t> initrd_media_path_bytes();

struct FakeLoadFileCall {
  std::vector<uint8_t> file_path;  // node the loader passed (through its end node)
  EfiBoolean boot_policy;
  uint32_t size_in;
  bool with_buffer;
};
const std::vector<FakeLoadFileCall>& fake_load_file_calls();
